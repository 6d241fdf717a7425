#pragma once

// What /proc says of processes, process groups and sessions.
//
// What holds:
//  - A process is a thread group, and it runs while any of its threads
//    runs. A group whose first thread (its leader, whose number names it)
//    has exited while others run on shows its leader as a zombie; it is
//    still running, still counted, and its environment and descriptors are
//    read through a thread that runs (liveThreadOf).
//  - Plain system calls and the readers of ProcFiles only: safe in a
//    process that forked without exec, and working at the descriptor limit.

#include <cstdint>
#include <unordered_map>
#include <vector>

#include <sys/types.h>

namespace quelvar::childprocess {

// The fields of /proc/<pid>/stat the scans use. For a thread group those
// of its leader: its parent, group and session are the group's, whatever
// the leader's state.
struct ProcStat {
    char state = 0;
    pid_t parent = 0;
    pid_t group = 0;
    pid_t session = 0;
    int terminal = 0;          // its controlling terminal's device number; 0 for none
    std::uint64_t started = 0; // clock ticks after boot
};

// A process that runs, as it was read.
struct RunningProcess {
    pid_t pid = 0;
    ProcStat stat;
};

// A process and everything below it at one moment, each by its number and
// start: which processes descended from it then, for a judgement made after
// it may have gone (its children then belong to another parent).
struct ProcessSubtree {
    std::uint64_t takenAt = 0; // boot ticks, just before the walk
    std::unordered_map<pid_t, std::uint64_t> started;

    // Whether the process `pid` that started at `start` was in it.
    bool holds(pid_t pid, std::uint64_t start) const
    {
        const auto it = started.find(pid);
        return it != started.end() && it->second == start;
    }
};

// Reads /proc/<pid>/stat; false when the process is gone or unreadable.
bool readStat(pid_t pid, ProcStat &out);

// A thread of process `pid` (read as `stat`) that has not exited: the
// leader itself while it runs, else any other; 0 once every thread has
// exited (the process is a zombie, or gone). Reads /proc/<pid>/task only
// when the leader has exited.
pid_t liveThreadOf(pid_t pid, const ProcStat &stat);

// Whether process `pid`, read as `stat`, still runs (liveThreadOf != 0).
inline bool runs(pid_t pid, const ProcStat &stat)
{
    return stat.state != 'Z' && stat.state != 'X' ? true : liveThreadOf(pid, stat) != 0;
}

// Reads the stat of `pid` and tells whether it runs.
bool readRunning(pid_t pid, ProcStat &out);

// Every process that runs whose session id is `session`.
std::vector<RunningProcess> sessionMembers(pid_t session);

// Process `root` and its descendants, walked down through each thread's
// list of children (/proc/<pid>/task/<tid>/children), so the walk is as long
// as the subtree; where the kernel keeps no such lists, from the stat of
// every process. No read here waits on a process's memory. Empty, with
// `takenAt` set, when `root` has gone.
ProcessSubtree readSubtree(pid_t root);

// Sends `sig` to process `pid`, read as `read`: pinned with a pidfd, which is
// used only once the process behind the number is seen to have the start it
// was read with (and, with `sameSession`, to be in the session it was read
// in), so a number that another process took over meanwhile is never
// signalled. Without pidfds, by number right after the same check. Whether
// the signal went out.
bool signalSameProcess(pid_t pid, const ProcStat &read, int sig, bool sameSession = false);

// Whether process group `group` still holds a process that runs and
// already ran at `bootTicks` (clock ticks since boot, as /proc counts a
// process's start). Once every member of a group is gone its number is
// free, and a new process may lead a group of that number; all of that
// group's processes start later. So a group that holds such an older
// process is still the one that was there at `bootTicks`.
// sessionHasMemberFrom() does the same for the session of that number.
bool groupHasMemberFrom(pid_t group, std::uint64_t bootTicks);
bool sessionHasMemberFrom(pid_t session, std::uint64_t bootTicks);

// Now, in the ticks the two above take.
std::uint64_t bootTicksNow();

} // namespace quelvar::childprocess
