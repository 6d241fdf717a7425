#include "platform/FreeMemory.h"

#include <cstdlib> // names the C library (__GLIBC__)
#include <mutex>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace quelvar::FreeMemory {

void giveBack()
{
#if defined(__GLIBC__)
    // One at a time. The first call sets the C library's allocator up where
    // the process allocates through another one (a sanitizer's), and two
    // threads must not do that at once: the second would walk heaps the
    // first has not set up yet.
    static std::mutex trimming;
    const std::lock_guard oneAtATime(trimming);
    ::malloc_trim(0);
#endif
}

void mapLargeBlocksApart()
{
#if defined(__GLIBC__)
    ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#endif
}

} // namespace quelvar::FreeMemory
