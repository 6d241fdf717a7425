/*
 * Admits newcomers by lot: admit takes the odds from chance, rolls the window forward, then counts
 * the arrival whether or not it got through.
 */
#include "companion/ArrivalShare.h"

#include <QRandomGenerator>

#include <algorithm>

namespace quelvar {

void ArrivalShare::roll(Clock::Duration now)
{
    if (!m_started) {
        m_started = true;
        m_windowStart = now;
        return;
    }
    const auto windows = (now - m_windowStart) / window;
    if (windows <= 0)
        return;
    // A window with no arrival in between leaves nothing to expect.
    m_previous = windows == 1 ? m_arrivals : 0;
    m_arrivals = 0;
    m_admitted = 0;
    // Moves by whole windows: from a start of 0, an arrival at 250 sets it to 200.
    m_windowStart += windows * window;
}

double ArrivalShare::chance(double perSecond, Clock::Duration now, double weight) const
{
    if (perSecond <= 0)
        return 0;
    const double share = perSecond * double(window.count()) / 1000.0;
    // Rolling a copy lets a caller ask without changing any counter.
    ArrivalShare next = *this;
    next.roll(now);
    // At 50 a second the share is 5 and the bound 7.5: an eighth may pass, a ninth cannot.
    if (next.m_admitted >= std::max(1.0, 1.5 * share))
        return 0;
    const double expected = std::max(next.m_previous, next.m_arrivals + weight);
    return std::min(1.0, weight * share / expected);
}

bool ArrivalShare::admit(double perSecond, Clock::Duration now, QRandomGenerator &random, double weight)
{
    const double p = chance(perSecond, now, weight);
    const bool admitted = p >= 1 || (p > 0 && random.generateDouble() < p);
    roll(now);
    m_arrivals += weight;
    m_admitted += admitted ? 1 : 0;
    m_lastArrival = now;
    return admitted;
}

} // namespace quelvar
