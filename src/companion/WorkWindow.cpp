/*
 * Notes the busy reading when a window opens and compares later readings with it; windows open
 * only on a call, not by a timer.
 */
#include "companion/WorkWindow.h"

#include <algorithm>

namespace quelvar {

std::chrono::milliseconds WorkWindow::wait(std::optional<std::chrono::microseconds> busy)
{
    using std::chrono::milliseconds;
    if (!busy)
        return milliseconds(0);
    // A timer not yet started counts as a full window, so the first reading opens one.
    const qint64 elapsed = m_start.isValid() ? m_start.elapsed() : m_window.count();
    if (elapsed >= m_window.count()) {
        m_start.start();
        m_busyAtStart = *busy;
        return milliseconds(0);
    }
    if (*busy - m_busyAtStart < m_target)
        return milliseconds(0);
    return milliseconds(std::max<qint64>(1, m_window.count() - elapsed));
}

} // namespace quelvar
