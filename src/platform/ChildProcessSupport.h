#pragma once

// Small helpers shared by everything that starts child processes: the process
// runner, the process stop and the terminal.

#include <array>
#include <csignal>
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

} // namespace quelvar::childprocess
