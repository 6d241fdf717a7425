#pragma once

#include <cstdint>

#include <sys/types.h>

namespace quelvar {

// Makes sure nothing the application started outlives it for long, also when
// the application ends without stopping it (a crash, SIGKILL).
//
// start() forks a small watcher process in a session of its own that holds
// one end of a socket pair. The application tells it every process group it
// starts (agents, their children, Git commands) and every terminal session.
// When the application's end closes, however the application ended (a
// SIGKILL of its whole process group included), the watcher asks each group
// still there and every process carrying the application's mark
// (childprocess::instanceMark, given to everything the process runner and
// the agent engines start) to terminate (SIGTERM) and hangs up each terminal
// session (SIGHUP), waits up to the grace period for them to go, kills what
// is left (SIGKILL; in a terminal session every process but those that
// ignore the hang-up, which the user detached on purpose) and exits; when it
// spared a shared server, it waits the whole grace and looks at what it
// spared once more a grace after the kill (a port opened late, a dev server
// started again) before it exits. It
// signals a group or session only while its number still names the one it
// was told of (the leader is pinned by a pidfd; see docs/containment.md),
// never once something else took the number over; marked processes are
// pinned by a pidfd before they are signalled, and the user's shared
// servers, judged before the first signal, are left out
// (childprocess::signalMarked). Its end needs no new thread or process: what
// its scans use is made right after the fork, and the descriptors it keeps in
// reserve are its own. The members of a terminal session are signalled only
// while they are the processes read in it (pidfd, start, session).
//
// Without start() the watch calls do nothing.
class ChildProcessGuard {
public:
    // Forks the watcher. Call once, first thing in main, while the process
    // still has a single thread. False when no watcher could be started.
    static bool start(double graceSeconds);

    // Tell the watcher about a process group or a terminal session, by its
    // leader's id. Async-signal-safe and callable from any thread: a child
    // calls them between fork and exec. They never block; a message the
    // watcher cannot take is dropped.
    static void watchGroup(pid_t group) noexcept;
    static void watchTerminalSession(pid_t session) noexcept;
    // Tell the watcher that a stop spared the shared server `pid` (started
    // at `started`) at `sparedAt` (boot ticks): its judgement keeps that
    // moment, so what the user started in the server since stays
    // (childprocess::rememberSparedServer). Same rules as above.
    static void watchSparedServer(pid_t pid, std::uint64_t started, std::uint64_t sparedAt) noexcept;

    // The watcher's process id; 0 when none was started.
    static pid_t watcherPid() noexcept;
    // Whether the watcher still runs (it may have been killed since it was
    // started). Async-signal-safe: a child asks between fork and exec.
    static bool watcherRuns() noexcept;
};

} // namespace quelvar
