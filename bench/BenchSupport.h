#pragma once

#include <ctime>

namespace quelvar::bench {

// CPU time the calling thread has used, in seconds.
inline double threadCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

} // namespace quelvar::bench
