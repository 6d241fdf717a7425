#include "companion/WorkWindow.h"

namespace quelvar {

Clock::Duration WorkWindow::nextFree(Clock::Duration now, std::optional<std::chrono::microseconds> busy)
{
    if (!busy)
        return now;
    if (!m_started || now - m_start >= m_window) {
        m_started = true;
        m_start = now;
        m_busyAtStart = *busy;
        return now;
    }
    return *busy - m_busyAtStart < m_target ? now : m_start + m_window;
}

} // namespace quelvar
