#pragma once

// Small helpers shared by everything that starts child processes: the process
// runner, the process stop, the terminal and the hand-over to the desktop.

#include <QByteArray>
#include <QStringList>

#include <array>
#include <csignal>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace quelvar::childprocess {

// Signals a child gets back at their default disposition before exec: the
// application ignores SIGPIPE, and an ignored signal survives exec.
inline constexpr std::array<int, 13> defaultedSignals{SIGPIPE, SIGHUP,  SIGINT,  SIGQUIT, SIGTERM, SIGCHLD, SIGUSR1,
                                                      SIGUSR2, SIGALRM, SIGTSTP, SIGTTIN, SIGTTOU, SIGXFSZ};

// For a child between fork and exec, last before the exec: the signals above
// back at their defaults, an empty signal mask, and the user's limit on open
// files (DescriptorLimit::restoreForChild). Async-signal-safe.
void readyForExec() noexcept;

// Plain C strings for execve, made before the fork.
struct CStrings {
    std::vector<QByteArray> storage;
    std::vector<char *> pointers;

    explicit CStrings(std::vector<QByteArray> bytes) : storage(std::move(bytes))
    {
        for (QByteArray &b : storage)
            pointers.push_back(b.data());
        pointers.push_back(nullptr);
    }
    explicit CStrings(const QStringList &list) : CStrings(encoded(list)) {}

private:
    static std::vector<QByteArray> encoded(const QStringList &list)
    {
        std::vector<QByteArray> bytes;
        bytes.reserve(list.size());
        for (const QString &s : list)
            bytes.push_back(s.toLocal8Bit());
        return bytes;
    }
};

// A descriptor that names this very process, whatever later reuses its
// number; -1 where the system has none.
inline int openPidFd(pid_t pid)
{
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

inline bool sendThroughPidFd(int pidfd, int sig)
{
#ifdef SYS_pidfd_send_signal
    return pidfd >= 0 && ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0;
#else
    (void)pidfd;
    (void)sig;
    return false;
#endif
}

// Every live process (zombies left out) whose session id is `session`, read
// from /proc. Plain system calls only: safe in a process that forked
// without exec.
std::vector<pid_t> sessionMembers(pid_t session);

// Whether `pid` ignores SIGHUP, as a job started with `nohup` does.
bool ignoresHangup(pid_t pid);

// A terminal session ends as a closed terminal would leave it, and then some:
// every process of the session is killed except those that ignore the
// hang-up, which the user detached on purpose. The session's leader (the
// shell) goes whatever it ignores.
void killTerminalSession(pid_t session);

// Processes that leave their process group (`setsid`, `setpgid`, a daemon's
// double fork) are still found through a mark in their environment, which
// every descendant inherits whatever group, session or parent it ends up in.
// Every command line the process runner starts carries the instance mark;
// each process prepared for a stop (the agents) gets an owner mark of its own
// below it, "<instance>/<n>". What the application hands to the desktop
// (links, the file manager) and the terminal's shell carry none: they are
// the user's, and what the user detaches there stays.
inline constexpr char ownerVariable[] = "QUELVAR_PROCESS_OWNER";

// This process's instance mark, "<pid>-<random hex>", made on first use.
// An application started by a marked process (one this application runs
// under another copy's agent) puts the mark it inherited in front,
// "<inherited>/<pid>-<random hex>", so the outer copy's stop still finds
// everything this one starts. Call it once before any thread or fork that
// relies on it.
const std::string &instanceMark();

// A new owner mark under instanceMark(). Thread-safe.
std::string newOwnerMark();

// What one pass over the user's processes found.
struct MarkedScan {
    int signalled = 0;  // marked processes the signal went to
    int unanswered = 0; // processes whose environment could not be read (in time, or at all)
};

// One stop of marked processes, kept across its passes: the signals first,
// the forced kill after the grace. The first pass judges, before it sends
// anything, which marked processes are the user's shared servers; later
// passes spare only those (and what they started), so a process that the
// stop itself orphaned never counts as detached.
struct MarkedStop {
    std::string mark;
    // Members of this process group are left to the caller (0: none).
    pid_t spareGroup = 0;
    // Process groups the stopping side started: a process inside one of
    // them, or below a process inside one, is not detached.
    std::vector<pid_t> ownGroups;

    // Filled by the first pass.
    bool judged = false;
    std::vector<std::pair<pid_t, std::uint64_t>> servers; // pid, start (boot ticks)
};

// Sends `sig` to every process of this user but this one whose environment
// sets the owner variable to `stop.mark` or to a mark below it
// ("<mark>/..."), except members of `stop.spareGroup` and the user's shared
// servers with what they started. A shared server is a marked process that
//  - was detached when the stop began: in a session other than the
//    application's, and no process above it (its parent, their parents) is
//    marked, is the application, or is in one of `stop.ownGroups`;
//  - listens on a Unix-domain socket at a place the user's own clients look
//    for their server without being told (see isRendezvousPath); and
//  - holds no network socket (TCP or UDP, listening or connected), except
//    that a connection master listening under ~/.ssh keeps the TCP
//    connections it made (never a listening port or a UDP socket).
// A process below a shared server stays unless it holds a network socket
// itself. `afterJudging` runs once, after the first pass judged and before
// it signals anything.
//
// Only what will be signalled is pinned with a pidfd, checked to be the
// process that was read, so a process that merely reuses a number is never
// signalled. A read that does not come back within a short bound (a
// process stuck in the kernel with its memory locked, as on a hung network
// or FUSE mount), or that cannot be made (no descriptor left), is counted
// as unanswered and asked again in a later pass. Signal 0 only counts.
// Exited processes (zombies) do not count. Never throws.
MarkedScan signalMarked(MarkedStop &stop, int sig, const std::function<void()> &afterJudging = {});

// SIGKILL for every marked process `stop` does not spare, repeated until
// none is left or a short bound runs out (a process may fork while the
// first pass runs).
void killMarked(MarkedStop &stop);

// Whether a Unix socket bound at `path` is where the user's own clients find
// their server by default: the terminal multiplexer's per-user folder, the
// user's runtime folder (and its GnuPG folder), the GnuPG home, and
// anything under ~/.ssh (connection masters' control paths). Read from the
// environment this process had when its instance mark was made.
bool isRendezvousPath(std::string_view path);

// Starts the helper threads the scans read with, while the process can
// still make them: the watcher calls it right after its fork, so that its
// end needs no new thread. Without them, or when one more cannot be made,
// the scans read on the calling thread.
void prepareScanThreads();

// Whether process group `group` still holds a process that already ran at
// `bootTicks` (clock ticks since boot, as /proc counts a process's start).
// Once every member of a group is gone its number is free, and a new
// process may lead a group of that number; all of that group's processes
// start later. So a group that holds such an older process is still the one
// that was there at `bootTicks`. sessionHasMemberFrom() does the same for the
// session of that number. Plain system calls only.
bool groupHasMemberFrom(pid_t group, std::uint64_t bootTicks);
bool sessionHasMemberFrom(pid_t session, std::uint64_t bootTicks);
// Now, in the ticks the two above take.
std::uint64_t bootTicksNow();

// Makes the scans read `path` in place of the environment of process `pid`
// (0: none): a test's stand-in for a process whose memory cannot be read.
void setEnvironmentSourceForTesting(pid_t pid, const char *path);

} // namespace quelvar::childprocess
