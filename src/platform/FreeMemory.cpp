#include "platform/FreeMemory.h"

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

} // namespace quelvar::FreeMemory
