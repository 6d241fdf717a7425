#pragma once

// Small helpers shared by everything that starts child processes: the process
// runner, the process stop, the terminal and the hand-over to the desktop.
// The containment of what they start is in OwnerMark.h (the mark),
// MarkedStop.h (the stop of marked processes), SharedServerRule.h (which of
// them stay), ProcSockets.h, ProcessTable.h, ProcScanThreads.h and
// ProcFiles.h (what they read), and ChildProcessGuard.h (the watcher).

#include <QByteArray>
#include <QStringList>

#include <array>
#include <csignal>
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

} // namespace quelvar::childprocess
