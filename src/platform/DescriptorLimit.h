#pragma once

namespace quelvar::DescriptorLimit {

// Raises the process's soft limit on open files to its hard limit (capped
// at a size the kernel's tables handle well). Returns the soft limit in
// force afterwards, or -1 when it cannot be read. The limit found is kept
// for restoreForChild().
long raiseSoftLimit();

// For a child between fork and exec: puts back the soft limit that
// raiseSoftLimit() found, so the program starts with the user's limit (many
// programs break past 1,024 descriptors), not the application's. The hard
// limit stays. Does nothing when the limit was not raised or has changed
// since. Async-signal-safe: system calls only, errno kept.
void restoreForChild() noexcept;

// The soft limit on open files (-1: unknown or unlimited).
long softLimit();

// How many files the process has open now (-1: unknown).
long openCount();

// How many more files the process can open before it reaches its soft
// limit (a large number when unknown or unlimited).
long room();

} // namespace quelvar::DescriptorLimit
