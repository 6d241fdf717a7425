#pragma once

// Small helpers shared by everything that starts child processes: the process
// runner, the process stop and the terminal.

#include <array>
#include <csignal>
#include <string>
#include <string_view>
#include <vector>

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace quelvar::childprocess {

// Signals a child gets back at their default disposition before exec: the
// application ignores SIGPIPE, and an ignored signal survives exec.
inline constexpr std::array<int, 13> defaultedSignals{SIGPIPE, SIGHUP,  SIGINT,  SIGQUIT, SIGTERM, SIGCHLD, SIGUSR1,
                                                      SIGUSR2, SIGALRM, SIGTSTP, SIGTTIN, SIGTTOU, SIGXFSZ};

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
// Call it once before any thread or fork that relies on it.
const std::string &instanceMark();

// A new owner mark under instanceMark(). Thread-safe.
std::string newOwnerMark();

// Sends `sig` to every process of this user but this one whose environment
// sets the owner variable to `mark`, or also to "<mark>/..." when
// `withOwners`. Members of process group `spareGroup` (0: none) are left
// out. Each process is pinned by a pidfd before its environment is read, so
// a process that merely reuses a number is never signalled (where the
// system has pidfds). Signal 0 only counts. Returns how many were
// signalled. Exited processes (zombies) have no environment left and do not
// count.
int signalMarked(std::string_view mark, bool withOwners, int sig, pid_t spareGroup = 0);

// SIGKILL for every marked process, repeated until none is left or a short
// bound runs out (a process may fork while the first pass runs).
void killMarked(std::string_view mark, bool withOwners);

} // namespace quelvar::childprocess
