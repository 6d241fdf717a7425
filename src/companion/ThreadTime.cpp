/*
 * Looks up the calling thread's CPU clock once and reads it on demand, which lets another thread
 * do the reading.
 */
#include "companion/ThreadTime.h"

#include <QtGlobal>

#include <pthread.h>

namespace quelvar {

ThreadTime ThreadTime::ofThisThread()
{
    ThreadTime time;
    time.m_valid = ::pthread_getcpuclockid(::pthread_self(), &time.m_clock) == 0;
    return time;
}

std::optional<std::chrono::microseconds> ThreadTime::used() const
{
    timespec ts{};
    if (!m_valid || ::clock_gettime(m_clock, &ts) != 0)
        return std::nullopt;
    // Nanoseconds are cut to whole microseconds: 1,999 ns count as 1.
    return std::chrono::microseconds(qint64(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000);
}

} // namespace quelvar
