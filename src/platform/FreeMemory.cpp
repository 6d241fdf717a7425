#include "platform/FreeMemory.h"

#include <cstdlib> // names the C library (__GLIBC__)

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace quelvar::FreeMemory {

void giveBack()
{
#if defined(__GLIBC__)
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
