/*
 * Keeps a balance of working time: each wait() first settles what was earned and spent since the
 * last look, then turns a debt into a delay.
 */
#include "companion/WorkPace.h"

#include <QtGlobal>

#include <algorithm>
#include <cmath>
#include <utility>

namespace quelvar {

namespace {

std::chrono::nanoseconds systemNow()
{
    return std::chrono::steady_clock::now().time_since_epoch();
}

} // namespace

WorkPace::WorkPace(double share, std::chrono::microseconds most, Busy busy, Now now)
    : m_share(share)
    , m_most(most)
    , m_busy(std::move(busy))
    , m_now(now ? std::move(now) : Now(systemNow))
    , m_held(most)
    , m_lookedAt(m_now())
{
    if (m_busy)
        m_busyAt = m_busy();
}

void WorkPace::look()
{
    using std::chrono::nanoseconds;
    const nanoseconds now = m_now();
    const auto earned = nanoseconds(qint64(double((now - m_lookedAt).count()) * m_share));
    m_lookedAt = now;
    // What the thread worked meanwhile, or else the steps.
    nanoseconds spent = std::exchange(m_steps, nanoseconds(0));
    const std::optional<std::chrono::microseconds> busy = m_busy ? m_busy() : std::nullopt;
    // A difference needs two readings in a row; if either is missing, the steps count.
    if (busy && m_busyAt)
        spent = std::max(nanoseconds(0), nanoseconds(*busy - *m_busyAt));
    m_busyAt = busy;
    // The debt is capped at what `longestWait` earns: at a share of 0.5 that is 50 ms, which takes
    // 100 ms to earn back.
    const auto floor = -nanoseconds(qint64(double(nanoseconds(longestWait).count()) * m_share));
    m_held = std::clamp(m_held + earned - spent, floor, m_most);
}

std::chrono::milliseconds WorkPace::wait()
{
    look();
    if (m_held.count() >= 0)
        return std::chrono::milliseconds(0);
    // Until the debt is earned back.
    const double owedMs = double(-m_held.count()) / m_share / 1e6;
    // Rounded up to at least 1 ms, since zero would mean go now.
    return std::chrono::milliseconds(std::max<qint64>(1, qint64(std::ceil(owedMs))));
}

void WorkPace::worked(std::chrono::nanoseconds took)
{
    m_steps += std::max(took, std::chrono::nanoseconds(0));
}

} // namespace quelvar
