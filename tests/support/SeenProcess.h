#pragma once

// A process as a test saw it: its number and its start.
//
// The system hands a process's number to another process once it has gone;
// on a busy machine, with other tests starting processes by the thousand,
// within seconds. A test that later checks or signals a bare number may
// count, or kill, another test's process. Known by number and start, a
// process is never confused with one that took its number: it runs only
// while the number still names a process of that start, and a signal goes
// out only then (pinned, through childprocess::signalSameProcess).
//
// Needs the platform library (tests of services and above link it).

#include "platform/ProcessTable.h"

#include <QtGlobal>

#include <cstdint>

namespace quelvar::test {

struct SeenProcess {
    qint64 pid = 0;
    std::uint64_t started = 0; // clock ticks after boot; 0 when it was not seen running

    // Process `pid` as it is now: read it while it is known to run (it
    // reported its number, a file it wrote names it, its parent holds it).
    static SeenProcess now(qint64 pid)
    {
        childprocess::ProcStat stat;
        if (pid <= 0 || !childprocess::readRunning(static_cast<pid_t>(pid), stat))
            return {pid, 0};
        return {pid, stat.started};
    }

    // Whether it still runs: a zombie is gone, unless only its first thread
    // has exited while another runs on.
    bool alive() const
    {
        childprocess::ProcStat stat;
        return pid > 0 && started != 0 && childprocess::readRunning(static_cast<pid_t>(pid), stat) &&
               stat.started == started;
    }

    // Sends `sig` if it is still the process seen; whether it went out.
    bool signal(int sig) const
    {
        if (pid <= 0 || started == 0)
            return false;
        childprocess::ProcStat read;
        read.started = started;
        return childprocess::signalSameProcess(static_cast<pid_t>(pid), read, sig);
    }

    friend bool operator==(const SeenProcess &, const SeenProcess &) = default;
};

} // namespace quelvar::test
