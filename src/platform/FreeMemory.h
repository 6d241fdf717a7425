#pragma once

namespace quelvar::FreeMemory {

// Hands memory the process has freed back to the system, where the memory
// allocator keeps freed blocks for reuse (large buffers that went leave
// their pages with the process otherwise). Costs a few milliseconds on a
// large heap: call it after something large went, off the GUI thread.
void giveBack();

} // namespace quelvar::FreeMemory
