#pragma once

// Opening and reading the files of /proc (and the few other descriptors the
// process scans need) when it matters most: with the descriptor limit
// reached, and in a process forked without exec.
//
// What holds:
//  - Every descriptor opened here carries O_CLOEXEC, and the readers close
//    theirs before they return.
//  - A small reserve of descriptors keeps the readers working at the limit:
//    when an open fails for want of a descriptor, one of the reserve is
//    given back and the open tried again; the reserve is filled up again
//    once descriptors are free.
//  - The reserve belongs to the process that filled it. A forked child
//    never closes a number its parent's reserve held (by then that number
//    may well be one of the child's own descriptors: the watcher closes
//    what it inherited and reuses the numbers for the pidfds that pin the
//    groups it watches). A child made by fork() starts with an empty
//    reserve of its own and fills it with fillDescriptorReserve(); taking
//    over needs no lock the parent may have held and no allocation. (A
//    child made by vfork() or a bare clone() execs at once and reads
//    nothing here.)
//  - Nothing here throws, but readWholeProcFile() when memory runs out.

#include <cstddef>
#include <string>
#include <type_traits>

#include <sys/types.h>

namespace quelvar::childprocess {

// Fills this process's reserve, as far as descriptors allow.
void fillDescriptorReserve();

// Takes back what the reserve gave out, once descriptors are free again.
void refillDescriptorReserve();

// make() opens one descriptor (with O_CLOEXEC); where it fails for want of
// a descriptor, one of the reserve is given back and make() called once
// more. The descriptor, or -1 with errno set.
int openWithReserve(int (*make)(const void *context), const void *context);

template <typename Make>
int openWithReserve(const Make &make)
{
    return openWithReserve([](const void *context) { return (*static_cast<const Make *>(context))(); }, &make);
}

// open(path, flags | O_CLOEXEC) through the reserve.
int openReserved(const char *path, int flags);

// Closes a descriptor opened through the reserve and refills the reserve.
void closeReserved(int fd);

// Reads a small file whole into `buffer` (NUL-terminated); the length, or
// -1 (errno set) when it cannot be opened.
ssize_t readProcFile(const char *path, char *buffer, size_t size);

// Reads a file of any length whole; false (errno set) when it cannot be
// opened or a read fails.
bool readWholeProcFile(const char *path, std::string &out);

// Calls `each(name)` for every entry of folder `path` but "." and "..";
// false (errno set) when the folder could not be opened.
bool forEachEntryOf(const char *path, void (*each)(const char *name, void *context), void *context);

template <typename Each>
bool forEachEntryOf(const char *path, Each &&each)
{
    using Function = std::remove_reference_t<Each>;
    return forEachEntryOf(
        path, [](const char *name, void *context) { (*static_cast<Function *>(context))(name); },
        const_cast<void *>(static_cast<const void *>(&each)));
}

// Calls `each(pid)` for every numbered entry of /proc (every thread group's
// leader, whatever its state); false when /proc could not be listed.
template <typename Each>
bool forEachProcess(Each &&each)
{
    return forEachEntryOf("/proc", [&each](const char *name) {
        long number = 0;
        for (const char *c = name; *c; ++c) {
            if (*c < '0' || *c > '9' || number > 1'000'000'000)
                return;
            number = number * 10 + (*c - '0');
        }
        if (number > 0)
            each(static_cast<pid_t>(number));
    });
}

} // namespace quelvar::childprocess
