#include "services/StoreLockWait.h"

#include "core/Clock.h"

#include <algorithm>

namespace quelvar {

StoreLockWait::StoreLockWait(std::chrono::milliseconds margin, QObject *parent, Clock *clock)
    : QObject(parent), m_margin(margin), m_clock(clock ? clock : Clock::current()),
      m_timer(new ClockTimer(this, m_clock))
{
    connect(m_timer, &ClockTimer::timeout, this, &StoreLockWait::look);
}

StoreLockWait::~StoreLockWait() = default;

void StoreLockWait::start()
{
    if (m_started)
        return;
    m_started = true;
    look();
}

void StoreLockWait::stop()
{
    m_timer->stop();
    m_waitingFor.reset();
}

void StoreLockWait::look()
{
    std::optional<qint64> endsBy;
    const SessionStore::LockResult lock = SessionStore::takeLock(&m_detail, &endsBy);
    if (lock != SessionStore::LockResult::otherInstance)
        return finish(lock);
    const std::chrono::milliseconds now = m_clock->monotonic();
    if (m_waitingFor) {
        // Another holder (a start that took the lock meanwhile, and keeps
        // it while it runs), one that no longer says it ends, or the wait
        // is over.
        if (*m_waitingFor != m_detail || !endsBy || now >= m_deadline)
            return finish(lock);
        m_timer->start(std::min(lookEvery, m_deadline - now));
        return;
    }
    const qint64 nowMs = m_clock->now().toMSecsSinceEpoch();
    // No end named, or one that cannot be right.
    if (!endsBy || *endsBy > nowMs + longestWait.count())
        return finish(lock);
    const std::chrono::milliseconds left(*endsBy + m_margin.count() - nowMs);
    if (left <= std::chrono::milliseconds(0))
        return finish(lock);
    m_waitingFor = m_detail;
    m_deadline = now + std::min(left, longestWait);
    emit waiting(m_detail);
    // The signal's receiver may have stopped the wait.
    if (m_waitingFor)
        m_timer->start(std::min(lookEvery, m_deadline - now));
}

void StoreLockWait::finish(SessionStore::LockResult result)
{
    m_timer->stop();
    m_waitingFor.reset();
    m_result = result;
    if (result == SessionStore::LockResult::held)
        m_detail.clear();
    emit finished(result, m_detail);
}

} // namespace quelvar
