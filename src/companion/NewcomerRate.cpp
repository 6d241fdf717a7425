/*
 * Adjusts the rate at most once per window, from how much the GUI thread's working time grew since
 * the window began.
 */
#include "companion/NewcomerRate.h"

#include <algorithm>

namespace quelvar {

double NewcomerRate::rate(Clock::Duration now, std::optional<std::chrono::microseconds> busy)
{
    if (!busy)
        return m_limits.start;
    // The first reading only opens a window, as there is nothing yet to compare it with.
    if (!m_busyAtStart) {
        m_windowStart = now;
        m_busyAtStart = busy;
        return m_rate;
    }
    const Clock::Duration elapsed = now - m_windowStart;
    if (elapsed < m_limits.window)
        return m_rate;
    // The GUI thread's work in the windows since, as a share of one window.
    const auto worked = (*busy - *m_busyAtStart) * m_limits.window.count() / std::max<qint64>(1, elapsed.count());
    // With the default limits and a rate of 64, 12 ms of work per window gives 32, and 4 ms with
    // newcomers turned away gives 80. A quiet rate of 120 falls to 80, then to 64.
    if (worked > m_limits.busyTarget)
        m_rate = std::max(m_limits.floor, m_rate / 2);
    else if (m_turnedAway && worked * 2 < m_limits.busyTarget)
        m_rate = std::min(m_limits.ceiling, m_rate + m_limits.step);
    else if (!m_turnedAway && m_rate > m_limits.start)
        m_rate = std::max(m_limits.start, m_rate * 2 / 3);
    else if (!m_turnedAway && worked * 2 < m_limits.busyTarget)
        m_rate = std::min(m_limits.start, m_rate + m_limits.step);
    m_windowStart = now;
    m_busyAtStart = busy;
    m_turnedAway = false;
    return m_rate;
}

} // namespace quelvar
