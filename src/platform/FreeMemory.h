#pragma once

namespace quelvar::FreeMemory {

// Hands memory the process has freed back to the system, where the memory
// allocator keeps freed blocks for reuse (large buffers that went leave
// their pages with the process otherwise). Costs a few milliseconds on a
// large heap: call it after something large went, off the GUI thread.
void giveBack();

// Makes the allocator map every block of 256 KiB or more on its own and
// unmap it when it is freed, instead of raising that size each time such a
// block goes and taking the next ones from its heaps, where what is freed
// stays with the process. Call it once, first thing in main().
void mapLargeBlocksApart();

} // namespace quelvar::FreeMemory
