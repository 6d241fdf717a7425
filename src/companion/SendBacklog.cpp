/*
 * Queues the ends of frames and drops those wholly written, to measure what waits behind the
 * oldest unfinished one.
 */
#include "companion/SendBacklog.h"

namespace quelvar {

qint64 SendBacklog::unread(qint64 handed, qint64 waiting)
{
    const qint64 written = handed - waiting;
    while (!m_ends.empty() && m_ends.front() <= written)
        m_ends.pop_front();
    if (m_ends.empty())
        return waiting;
    // Frames ending at 60 and 100, with 70 of 100 bytes waiting: 30 are written, 40 unread.
    return handed - m_ends.front();
}

} // namespace quelvar
