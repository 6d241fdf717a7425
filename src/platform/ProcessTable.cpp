/*
 * Turns the text of /proc/<pid>/stat into records, and from them finds who runs, who belongs to a
 * session or group, and who descends from a process. The scans read one process at a time, so a
 * result is gathered over a short span and a process that vanishes midway is left out. A number
 * alone never proves identity here: the start tick read with it does, which is why the subtree and
 * the signalling carry both.
 */
#include "platform/ProcessTable.h"

#include "platform/ChildProcessSupport.h"
#include "platform/ProcFiles.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <unistd.h>

namespace quelvar::childprocess {

namespace {

bool parseStat(const char *text, ProcStat &out)
{
    // "pid (comm) state ppid pgrp session ...": the name may hold anything,
    // so the fields are counted from its closing parenthesis.
    const char *close = std::strrchr(text, ')');
    // A process named "a) R 1" gives "7 (a) R 1) S 5 ...", and the last parenthesis still leaves "
    // S 5 ..." to read.
    long ppid = 0, group = 0, session = 0;
    int terminal = 0;
    unsigned long long started = 0;
    char state = 0;
    // Skipped fields do not count towards the result, so 6 means that all the stored ones were
    // read, the last being the start tick, field 22 of the line. On failure `out` is left
    // untouched.
    if (!close || std::sscanf(close + 1,
                              " %c %ld %ld %ld %d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
                              &state, &ppid, &group, &session, &terminal, &started) != 6)
        return false;
    out = {state, static_cast<pid_t>(ppid), static_cast<pid_t>(group), static_cast<pid_t>(session), terminal,
           started};
    return true;
}

// runs() tests the same two states inline before it calls liveThreadOf(); the two must agree.
bool exited(char state)
{
    return state == 'Z' || state == 'X';
}

bool hasMemberFrom(pid_t id, std::uint64_t bootTicks, bool session)
{
    bool found = false;
    forEachProcess([&](pid_t pid) {
        ProcStat stat;
        // The cheap comparisons come first, since runs() may have to list a process's threads. A
        // start in the very tick `bootTicks` counts as already running.
        if (!found && readStat(pid, stat) && (session ? stat.session : stat.group) == id &&
            stat.started <= bootTicks && runs(pid, stat))
            found = true;
    });
    return found;
}

} // namespace

bool readStat(pid_t pid, ProcStat &out)
{
    char path[64];
    char text[1024];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", static_cast<long>(pid));
    return readProcFile(path, text, sizeof text) > 0 && parseStat(text, out);
}

pid_t liveThreadOf(pid_t pid, const ProcStat &stat)
{
    if (!exited(stat.state))
        return pid;
    // The leader has exited; the group runs on while another thread does.
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/task", static_cast<long>(pid));
    pid_t live = 0;
    forEachEntryOf(path, [&](const char *name) {
        if (live != 0)
            return;
        char *end = nullptr;
        const long tid = std::strtol(name, &end, 10);
        // The leader is passed over because its state is already known to be exited; so is any
        // name that is not wholly a positive number.
        if (tid <= 0 || *end != '\0' || tid == pid)
            return;
        char threadPath[96];
        char text[1024];
        std::snprintf(threadPath, sizeof threadPath, "/proc/%ld/task/%ld/stat", static_cast<long>(pid), tid);
        ProcStat thread;
        if (readProcFile(threadPath, text, sizeof text) > 0 && parseStat(text, thread) && !exited(thread.state))
            live = static_cast<pid_t>(tid);
    });
    return live;
}

bool readRunning(pid_t pid, ProcStat &out)
{
    return readStat(pid, out) && runs(pid, out);
}

std::vector<RunningProcess> sessionMembers(pid_t session)
{
    std::vector<RunningProcess> found;
    forEachProcess([&](pid_t pid) {
        ProcStat stat;
        if (readStat(pid, stat) && stat.session == session && runs(pid, stat))
            found.push_back({pid, stat});
    });
    return found;
}

ProcessSubtree readSubtree(pid_t root)
{
    ProcessSubtree tree;
    // Taken before any read, so a process that starts during the walk is not dated before the
    // snapshot.
    tree.takenAt = bootTicksNow();
    ProcStat stat;
    // Running is not asked for: a root that is a zombie still has its stat, and gets a tree.
    if (!readStat(root, stat))
        return tree;
    tree.started.emplace(root, stat.started);
    char path[96];
    std::snprintf(path, sizeof path, "/proc/%ld/task/%ld/children", static_cast<long>(root), static_cast<long>(root));
    if (::access(path, F_OK) == 0) {
        // A stack instead of recursion, so one `text` buffer serves: each list is parsed to its
        // end before the next is read.
        std::vector<pid_t> next{root};
        std::string text;
        while (!next.empty()) {
            const pid_t pid = next.back();
            next.pop_back();
            char tasks[64];
            std::snprintf(tasks, sizeof tasks, "/proc/%ld/task", static_cast<long>(pid));
            // A child is listed under the thread that made it, so the leader's list alone would
            // miss those forked by other threads.
            forEachEntryOf(tasks, [&](const char *task) {
                char children[128];
                std::snprintf(children, sizeof children, "%s/%s/children", tasks, task);
                if (!readWholeProcFile(children, text))
                    return;
                for (char *at = text.data(), *end = nullptr;; at = end) {
                    const long child = std::strtol(at, &end, 10);
                    // strtol that moves no further has met the end of the list.
                    if (end == at)
                        break;
                    ProcStat its;
                    // Numbers already in the tree are not queued again, so the walk ends even if a
                    // number shows up twice.
                    if (child > 0 && !tree.started.contains(static_cast<pid_t>(child)) &&
                        readStat(static_cast<pid_t>(child), its)) {
                        tree.started.emplace(static_cast<pid_t>(child), its.started);
                        next.push_back(static_cast<pid_t>(child));
                    }
                }
            });
        }
        return tree;
    }
    // No lists of children: every process's parent, then who is below root.
    std::unordered_map<pid_t, ProcStat> all;
    forEachProcess([&](pid_t pid) {
        ProcStat its;
        if (readStat(pid, its))
            all.emplace(pid, its);
    });
    for (const auto &[pid, its] : all) {
        pid_t up = its.parent;
        // The stats were read at different moments, so reused numbers could make the parent links
        // circle; the depth limit ends such a climb. With 30 the parent of 40 and root 20 the
        // parent of 30, process 40 climbs 30, then 20, and is taken in.
        for (int depth = 0; depth < 4096 && up > 1; ++depth) {
            if (up == root) {
                tree.started.emplace(pid, its.started);
                break;
            }
            const auto above = all.find(up);
            if (above == all.end())
                break;
            up = above->second.parent;
        }
    }
    return tree;
}

bool signalSameProcess(pid_t pid, const ProcStat &read, int sig, bool sameSession)
{
    // Opened before the check: if the start still matches afterwards, the number had not changed
    // hands when the descriptor was made. Checking first would leave a gap in which it could.
    const int pidfd = openWithReserve([pid] { return openPidFd(pid); });
    ProcStat now;
    const bool same = readRunning(pid, now) && now.started == read.started &&
                      (!sameSession || now.session == read.session);
    bool sent = false;
    if (same)
        sent = pidfd >= 0 ? sendThroughPidFd(pidfd, sig) : ::kill(pid, sig) == 0;
    // Closed whether or not the check passed.
    if (pidfd >= 0)
        closeReserved(pidfd);
    return sent;
}

bool groupHasMemberFrom(pid_t group, std::uint64_t bootTicks)
{
    return hasMemberFrom(group, bootTicks, false);
}

bool sessionHasMemberFrom(pid_t session, std::uint64_t bootTicks)
{
    return hasMemberFrom(session, bootTicks, true);
}

std::uint64_t bootTicksNow()
{
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    // At 100 ticks a second, 12 s and 345000000 ns give 1200 + 34 = 1234, rounded down. The 64-bit
    // casts matter, as nanoseconds times ticks outgrows 32 bits.
    const auto hz = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
    return static_cast<std::uint64_t>(now.tv_sec) * hz + static_cast<std::uint64_t>(now.tv_nsec) * hz / 1000000000u;
}

} // namespace quelvar::childprocess
