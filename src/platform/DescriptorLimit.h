#pragma once

namespace quelvar::DescriptorLimit {

// Raises the process's soft limit on open files to its hard limit (capped
// at a size the kernel's tables handle well). Returns the soft limit in
// force afterwards, or -1 when it cannot be read.
long raiseSoftLimit();

// The soft limit on open files (-1: unknown or unlimited).
long softLimit();

// How many files the process has open now (-1: unknown).
long openCount();

// How many more files the process can open before it reaches its soft
// limit (a large number when unknown or unlimited).
long room();

} // namespace quelvar::DescriptorLimit
