#include "platform/ChildProcessGuard.h"

#include "platform/ChildProcessSupport.h"
#include "platform/MarkedStop.h"
#include "platform/OwnerMark.h"
#include "platform/ProcFiles.h"
#include "platform/ProcScanThreads.h"
#include "platform/ProcessTable.h"
#include "platform/terminal/TerminalSessionEnd.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace quelvar {

namespace {

// The application's end of the socket pair, and the watcher's id.
std::atomic<int> applicationEnd{-1};
std::atomic<pid_t> watcher{0};

enum Kind : std::int32_t { processGroup = 1, terminalSession = 2, sparedServer = 3 };

// One message per datagram: sent whole or not at all.
struct Message {
    std::int32_t kind;
    std::int32_t id;
    // A spared server's start and the moment it was spared (boot ticks).
    std::uint64_t started;
    std::uint64_t sparedAt;
};

struct Watched {
    Kind kind;
    pid_t id;
    // The leader, pinned when the watcher was told (-1: no pidfds).
    int leader;
    bool leaderGone;
    // A moment (in boot ticks) the group or session was known to be ours.
    std::uint64_t knownAt;
    // The leader's start (boot ticks; 0: unknown).
    std::uint64_t leaderStarted;
};

bool leaderRuns(const Watched &w)
{
    pollfd p{w.leader, POLLIN, 0};
    return w.leader >= 0 && ::poll(&p, 1, 0) == 0; // readable once it has exited
}

// Whether another process has taken the number `w` names: only once the
// group (or session) had no member left, so it is another one now.
bool numberTakenOver(const Watched &w)
{
    childprocess::ProcStat now;
    return w.leaderStarted != 0 && childprocess::readStat(w.id, now) && now.started != w.leaderStarted;
}

// Whether the group's or session's number still names the one the watcher
// was told of. A number is free for another group only once every member
// has gone. So it is ours while its leader runs; when the leader is first
// found gone, whatever members are left were there with it, unless the
// number is another process's by then (the watcher, slow to notice, found
// the number taken over); after that, while a member from the last moment
// it was known ours is left.
bool stillOurs(Watched &w)
{
    bool ours = false;
    if (leaderRuns(w)) {
        ours = true;
    } else if (w.leader >= 0 && !w.leaderGone) {
        w.leaderGone = true;
        if (numberTakenOver(w))
            ours = false;
        else
            ours = w.kind == processGroup ? childprocess::groupHasMemberFrom(w.id, childprocess::bootTicksNow())
                                          : childprocess::sessionHasMemberFrom(w.id, childprocess::bootTicksNow());
    } else {
        ours = w.kind == processGroup ? childprocess::groupHasMemberFrom(w.id, w.knownAt)
                                      : childprocess::sessionHasMemberFrom(w.id, w.knownAt);
    }
    if (ours)
        w.knownAt = childprocess::bootTicksNow();
    return ours;
}

void forget(Watched &w)
{
    if (w.leader >= 0)
        ::close(w.leader);
    w.leader = -1;
}

// How often the watcher drops what has ended, while it watches anything.
constexpr int pruneIntervalMs = 2000;
constexpr long pollStepNs = 50'000'000;

void sleepFor(long ns)
{
    timespec left{ns / 1'000'000'000L, ns % 1'000'000'000L};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

double monotonicSeconds()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

bool groupExists(pid_t group)
{
    return ::kill(-group, 0) == 0 || errno == EPERM;
}

// Whether the session still holds a process the end would kill.
bool sessionHoldsSomething(pid_t session)
{
    for (const childprocess::RunningProcess &member : childprocess::sessionMembers(session)) {
        if (member.pid == session || !childprocess::ignoresHangup(member.pid))
            return true;
    }
    return false;
}

bool stillThere(const Watched &w)
{
    if (w.kind == processGroup)
        return groupExists(w.id);
    // While the shell's own group exists the session does; only then is
    // /proc read.
    return groupExists(w.id) || sessionHoldsSomething(w.id);
}

// Drops what has ended, and numbers another group or session took over.
void prune(std::vector<Watched> &watched)
{
    std::erase_if(watched, [](Watched &w) {
        const bool drop = !stillThere(w) || !stillOurs(w);
        if (drop)
            forget(w);
        return drop;
    });
}

// The application has gone: ask, wait up to the grace, then kill. Besides
// the groups and sessions it was told of, everything that carries the
// application's mark goes, wherever it moved to (a session of its own, a
// daemon's double fork).
[[noreturn]] void endEverything(std::vector<Watched> &watched, double grace, const std::string &mark)
{
    std::erase_if(watched, [](Watched &w) {
        const bool drop = !stillOurs(w);
        if (drop)
            forget(w);
        return drop;
    });
    childprocess::MarkedStop marked;
    marked.mark = mark;
    for (const Watched &w : watched)
        marked.ownGroups.push_back(w.id);
    // Which marked processes are the user's shared servers is judged from
    // the processes as they are now, before any signal orphans one.
    childprocess::signalMarked(marked, SIGTERM, [&watched] {
        for (const Watched &w : watched) {
            if (w.kind == processGroup) {
                ::kill(-w.id, SIGTERM);
                continue;
            }
            for (const childprocess::RunningProcess &member : childprocess::sessionMembers(w.id)) {
                // A stopped job takes the hang-up only when it runs.
                if (childprocess::signalSameProcess(member.pid, member.stat, SIGHUP, true))
                    childprocess::signalSameProcess(member.pid, member.stat, SIGCONT, true);
            }
        }
    });
    // Every scan is bounded (a process that does not answer is skipped), so
    // the kill below comes at the grace plus the time of one scan. What was
    // spared is looked at again after the grace whatever else is left: a
    // server may take a network socket late (a port opened after a first
    // build, a listener handed over), and what runs below it may have been
    // restarted since.
    const double deadline = monotonicSeconds() + grace;
    while (monotonicSeconds() < deadline) {
        prune(watched);
        if (watched.empty() && marked.servers.empty()) {
            const childprocess::MarkedScan left = childprocess::signalMarked(marked, 0);
            if (left.signalled == 0 && left.unanswered == 0)
                ::_exit(0);
        }
        sleepFor(pollStepNs);
    }
    for (Watched &w : watched) {
        if (!stillOurs(w))
            continue;
        if (w.kind == processGroup)
            ::kill(-w.id, SIGKILL);
        else
            childprocess::killTerminalSession(w.id);
    }
    childprocess::killMarked(marked);
    // The last look before what was spared is spared for good.
    if (!marked.servers.empty()) {
        sleepFor(static_cast<long>(grace * 1e9));
        childprocess::killMarked(marked);
    }
    ::_exit(0);
}

[[noreturn]] void watch(int fd, double grace, const std::string &mark)
{
    std::vector<Watched> watched;
    double lastPrune = monotonicSeconds();
    std::vector<pollfd> fds;
    for (;;) {
        // The leaders too: one that ends is looked at at once, while its
        // group still holds only what was there with it.
        fds.assign(1, pollfd{fd, POLLIN, 0});
        for (const Watched &w : watched) {
            if (w.leader >= 0 && !w.leaderGone)
                fds.push_back(pollfd{w.leader, POLLIN, 0});
        }
        const int ready = ::poll(fds.data(), fds.size(), watched.empty() ? -1 : pruneIntervalMs);
        if (ready < 0 && errno != EINTR)
            break;
        if (ready > 0 && fds.size() > 1 && std::any_of(fds.begin() + 1, fds.end(), [](const pollfd &p) {
                return p.revents != 0;
            })) {
            std::erase_if(watched, [](Watched &w) {
                const bool drop = w.leader >= 0 && !w.leaderGone && !leaderRuns(w) && !stillOurs(w);
                if (drop)
                    forget(w);
                return drop;
            });
        }
        if (ready > 0 && fds[0].revents != 0) {
            Message m{};
            const ssize_t got = ::recv(fd, &m, sizeof m, 0);
            if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN))
                break; // every copy of the application's end is closed
            if (got == sizeof m && m.id > 0 && m.kind == sparedServer) {
                childprocess::rememberSparedServer({static_cast<pid_t>(m.id), m.started, m.sparedAt});
            } else if (got == sizeof m && m.id > 0 && (m.kind == processGroup || m.kind == terminalSession)) {
                const auto id = static_cast<pid_t>(m.id);
                childprocess::ProcStat leader;
                const int pidfd = childprocess::openPidFd(id);
                const Watched w{static_cast<Kind>(m.kind), id, pidfd, false, childprocess::bootTicksNow(),
                                pidfd >= 0 && childprocess::readStat(id, leader) ? leader.started : 0};
                // A number told again is a new leader's (the old one may not
                // have been pruned yet): it replaces the old.
                const auto same = [&w](const Watched &o) { return o.kind == w.kind && o.id == w.id; };
                if (const auto it = std::find_if(watched.begin(), watched.end(), same); it != watched.end()) {
                    forget(*it);
                    *it = w;
                } else {
                    watched.push_back(w);
                }
            }
        }
        if (monotonicSeconds() - lastPrune >= pruneIntervalMs / 1000.0) {
            prune(watched);
            lastPrune = monotonicSeconds();
        }
    }
    endEverything(watched, grace, mark);
}

// In the forked watcher: nothing of the application's but the socket, deaf
// to the signals that quit the application (it goes when the application has
// gone), and in a session of its own, so a signal to the application's whole
// process group (`kill -9 -PGID`, a terminal's Ctrl-C) does not reach it.
void becomeWatcher(int keep)
{
    ::setsid();
    ::prctl(PR_SET_NAME, "quelvar-guard");
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU, SIGUSR1, SIGUSR2})
        ::sigaction(sig, &ignore, nullptr);
    sigset_t empty;
    sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);

    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd = 0; fd <= 2; ++fd) {
        if (null >= 0)
            ::dup2(null, fd);
    }
    for (int fd = 3; fd < 1024; ++fd) {
        if (fd != keep)
            ::close(fd);
    }
#ifdef SYS_close_range
    ::syscall(SYS_close_range, 1024u, ~0u, 0u);
#endif
}

void tell(Kind kind, pid_t id, std::uint64_t started = 0, std::uint64_t sparedAt = 0) noexcept
{
    const int fd = applicationEnd.load(std::memory_order_relaxed);
    if (fd < 0 || id <= 0)
        return;
    const int saved = errno;
    const Message m{kind, static_cast<std::int32_t>(id), started, sparedAt};
    ::send(fd, &m, sizeof m, MSG_DONTWAIT | MSG_NOSIGNAL);
    errno = saved;
}

} // namespace

bool ChildProcessGuard::start(double graceSeconds)
{
    if (watcher.load() > 0)
        return true;
    // Made before the fork, so the watcher knows the mark the application
    // gives what it starts.
    const std::string &mark = childprocess::instanceMark();
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0)
        return false;
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return false;
    }
    if (pid == 0) {
        becomeWatcher(fds[1]);
        // Made now, while there is room: when the application has gone
        // the user's process limit may well be reached. The descriptor
        // reserve is the watcher's own: what the application's held was
        // closed with the rest of what it inherited.
        childprocess::fillDescriptorReserve();
        childprocess::prepareScanThreads();
        watch(fds[1], graceSeconds, mark);
    }
    ::close(fds[1]);
    ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    applicationEnd.store(fds[0]);
    watcher.store(pid);
    return true;
}

void ChildProcessGuard::watchGroup(pid_t group) noexcept
{
    tell(processGroup, group);
}

void ChildProcessGuard::watchTerminalSession(pid_t session) noexcept
{
    tell(terminalSession, session);
}

void ChildProcessGuard::watchSparedServer(pid_t pid, std::uint64_t started, std::uint64_t sparedAt) noexcept
{
    tell(sparedServer, pid, started, sparedAt);
}

pid_t ChildProcessGuard::watcherPid() noexcept
{
    return watcher.load();
}

bool ChildProcessGuard::watcherRuns() noexcept
{
    const int fd = applicationEnd.load(std::memory_order_relaxed);
    if (fd < 0)
        return false;
    const int saved = errno;
    // The watcher sends nothing: its end of the pair is readable, or hung
    // up, only once it has gone.
    pollfd end{fd, POLLIN | POLLRDHUP, 0};
    int ready;
    do {
        ready = ::poll(&end, 1, 0);
    } while (ready < 0 && errno == EINTR);
    errno = saved;
    return ready == 0;
}

} // namespace quelvar
