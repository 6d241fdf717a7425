#include "platform/ChildProcessSupport.h"

#include "platform/DescriptorLimit.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quelvar::childprocess {

namespace {

// Reads a small /proc file whole into `buffer`; the length, or -1.
ssize_t readProcFile(const char *path, char *buffer, size_t size)
{
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    ssize_t got = 0;
    while (static_cast<size_t>(got) < size - 1) {
        const ssize_t n = ::read(fd, buffer + got, size - 1 - static_cast<size_t>(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += n;
    }
    ::close(fd);
    buffer[got] = '\0';
    return got;
}

// Reads a /proc file of any length whole; false when it cannot be read.
bool readWholeProcFile(const char *path, std::string &out)
{
    out.clear();
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        out.append(chunk, static_cast<size_t>(n));
    }
    ::close(fd);
    return true;
}

// The value the NUL-separated environment block gives `name`; empty when it
// sets none.
std::string_view environmentValue(std::string_view block, std::string_view name)
{
    size_t start = 0;
    while (start < block.size()) {
        size_t end = block.find('\0', start);
        if (end == std::string_view::npos)
            end = block.size();
        const std::string_view entry = block.substr(start, end - start);
        start = end + 1;
        if (entry.size() > name.size() && entry.substr(0, name.size()) == name && entry[name.size()] == '=')
            return entry.substr(name.size() + 1);
    }
    return {};
}

// Whether `value` is `mark` or a mark below it.
bool isMarkOrBelow(std::string_view value, std::string_view mark)
{
    return value.size() >= mark.size() && value.substr(0, mark.size()) == mark &&
           (value.size() == mark.size() || value[mark.size()] == '/');
}

// The fields of /proc/<pid>/stat the scans use.
struct ProcStat {
    char state = 0;
    pid_t parent = 0;
    pid_t group = 0;
    pid_t session = 0;
    std::uint64_t started = 0; // clock ticks after boot
};

bool readStat(pid_t pid, ProcStat &out)
{
    char path[64];
    char stat[1024];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", static_cast<long>(pid));
    if (readProcFile(path, stat, sizeof stat) <= 0)
        return false;
    // "pid (comm) state ppid pgrp session ...": the name may hold anything,
    // so the fields are counted from its closing parenthesis.
    const char *close = std::strrchr(stat, ')');
    long ppid = 0, group = 0, session = 0;
    unsigned long long started = 0;
    char state = 0;
    if (!close || std::sscanf(close + 1,
                              " %c %ld %ld %ld %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
                              &state, &ppid, &group, &session, &started) != 5)
        return false;
    out = {state, static_cast<pid_t>(ppid), static_cast<pid_t>(group), static_cast<pid_t>(session), started};
    return true;
}

// Calls `each(pid)` for every numbered entry of /proc.
template <typename Each>
void forEachProcess(Each each)
{
    DIR *proc = ::opendir("/proc");
    if (!proc)
        return;
    while (const dirent *entry = ::readdir(proc)) {
        char *end = nullptr;
        const long number = std::strtol(entry->d_name, &end, 10);
        if (number > 0 && *end == '\0')
            each(static_cast<pid_t>(number));
    }
    ::closedir(proc);
}

// Reading a process's environment takes the lock of its memory map. A
// process stuck in the kernel while that lock is held (a page fault on a
// hung network or FUSE mount) would hold the reader until it wakes up. So
// the reads happen on a thread of their own and the scan waits for each one
// only a short while; a read that has not come back by then is left to its
// thread, the scan goes on with a new one, and that process is not read
// again until the earlier read has returned.
class BoundedReader {
public:
    enum class Answer { read, failed, late };

    Answer read(pid_t pid, const char *path, std::string &out)
    {
        std::lock_guard guard(m_lock);
        if (auto it = m_late.find(pid); it != m_late.end()) {
            if (!it->second->done.load())
                return Answer::late;
            m_late.erase(it);
        }
        std::erase_if(m_late, [](const auto &entry) { return entry.second->done.load(); });
        if (!m_channel) {
            // Every thread still waiting on a stuck read costs little, but
            // not nothing: past a bound, nothing more is read.
            if (m_late.size() >= maxLateReads)
                return Answer::late;
            m_channel = std::make_shared<Channel>();
            std::thread(serve, m_channel).detach();
        }
        auto job = std::make_shared<Job>();
        job->path = path;
        std::unique_lock lock(m_channel->lock);
        m_channel->job = job;
        m_channel->wake.notify_one();
        if (!m_channel->answered.wait_for(lock, answerWithin, [&job] { return job->done.load(); })) {
            m_channel->abandoned = true;
            m_channel->wake.notify_one();
            lock.unlock();
            m_channel.reset();
            m_late[pid] = std::move(job);
            return Answer::late;
        }
        out.swap(job->data);
        return job->ok ? Answer::read : Answer::failed;
    }

private:
    static constexpr auto answerWithin = std::chrono::milliseconds(250);
    static constexpr size_t maxLateReads = 64;

    struct Job {
        std::string path;
        std::string data;
        bool ok = false;
        std::atomic<bool> done{false};
    };
    struct Channel {
        std::mutex lock;
        std::condition_variable wake;
        std::condition_variable answered;
        std::shared_ptr<Job> job;
        bool abandoned = false;
    };

    static void serve(std::shared_ptr<Channel> channel)
    {
        std::unique_lock lock(channel->lock);
        for (;;) {
            channel->wake.wait(lock, [&channel] { return channel->job || channel->abandoned; });
            if (!channel->job)
                return;
            const std::shared_ptr<Job> job = channel->job;
            lock.unlock();
            std::string data;
            const bool ok = readWholeProcFile(job->path.c_str(), data);
            lock.lock();
            job->data = std::move(data);
            job->ok = ok;
            job->done.store(true);
            channel->job.reset();
            channel->answered.notify_all();
            if (channel->abandoned)
                return;
        }
    }

    std::mutex m_lock;
    std::shared_ptr<Channel> m_channel;
    std::map<pid_t, std::shared_ptr<Job>> m_late;
};

BoundedReader &boundedReader()
{
    static auto *reader = new BoundedReader; // never deleted: its threads may outlive any exit-time destructor
    return *reader;
}

std::atomic<pid_t> testEnvironmentPid{0};
char testEnvironmentPath[512];

// The application's session, noted with the instance mark (so in the
// watcher too, which has a session of its own).
std::atomic<pid_t> applicationSession{0};

// Socket inodes of the listening sockets in /proc/net/<table>: Unix-domain
// ones with an address (a path or an abstract name), or TCP ones.
std::set<unsigned long> listeningSockets(const char *table)
{
    std::set<unsigned long> found;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/net/%s", table);
    std::string text;
    if (!readWholeProcFile(path, text))
        return found;
    const bool unixTable = std::strcmp(table, "unix") == 0;
    size_t start = text.find('\n'); // past the heading
    while (start != std::string::npos && start + 1 < text.size()) {
        const size_t end = text.find('\n', start + 1);
        const std::string line = text.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
        start = end;
        if (unixTable) {
            // "Num RefCount Protocol Flags Type St Inode [Path]"; the flag
            // 0x10000 marks a listening socket.
            unsigned long flags = 0, inode = 0;
            int pathAt = 0;
            if (std::sscanf(line.c_str(), "%*s %*s %*s %lx %*s %*s %lu %n", &flags, &inode, &pathAt) >= 2 &&
                (flags & 0x10000) && pathAt > 0 && static_cast<size_t>(pathAt) < line.size())
                found.insert(inode);
        } else {
            // "sl local remote st tx:rx tr:when retrnsmt uid timeout inode";
            // state 0A is LISTEN.
            unsigned state = 0;
            unsigned long inode = 0;
            if (std::sscanf(line.c_str(), "%*s %*s %*s %x %*s %*s %*s %*s %*s %lu", &state, &inode) == 2 &&
                state == 0x0A)
                found.insert(inode);
        }
    }
    return found;
}

// The socket inodes `pid` holds open.
std::vector<unsigned long> socketsOf(pid_t pid)
{
    std::vector<unsigned long> found;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/fd", static_cast<long>(pid));
    DIR *fds = ::opendir(path);
    if (!fds)
        return found;
    char link[384];
    char target[128];
    while (const dirent *entry = ::readdir(fds)) {
        if (entry->d_name[0] == '.')
            continue;
        std::snprintf(link, sizeof link, "%s/%s", path, entry->d_name);
        const ssize_t n = ::readlink(link, target, sizeof target - 1);
        if (n <= 0)
            continue;
        target[n] = '\0';
        unsigned long inode = 0;
        if (std::sscanf(target, "socket:[%lu]", &inode) == 1)
            found.push_back(inode);
    }
    ::closedir(fds);
    return found;
}

// One marked process found by a scan.
struct Marked {
    int pidfd = -1;
    ProcStat stat;
    bool desktopLaunched = false;
};

// The listening sockets of this moment, read once per scan when needed.
struct Listeners {
    bool loaded = false;
    std::set<unsigned long> local;
    std::set<unsigned long> network;

    void load()
    {
        if (loaded)
            return;
        loaded = true;
        local = listeningSockets("unix");
        for (const char *table : {"tcp", "tcp6"}) {
            const std::set<unsigned long> more = listeningSockets(table);
            network.insert(more.begin(), more.end());
        }
    }
};

// Whether marked process `pid` is one of the user's shared servers (see
// signalMarked), which is left out with everything below it.
bool isSharedServer(pid_t pid, const Marked &process, const std::unordered_map<pid_t, Marked> &marked,
                    Listeners &listeners)
{
    if (process.desktopLaunched)
        return true;
    const pid_t ownSession = applicationSession.load();
    const bool detached = !marked.contains(process.stat.parent) && process.stat.session != ownSession;
    if (!detached)
        return false;
    listeners.load();
    bool local = false;
    for (unsigned long inode : socketsOf(pid)) {
        if (listeners.network.contains(inode))
            return false;
        local = local || listeners.local.contains(inode);
    }
    return local;
}

std::atomic<unsigned long> nextOwner{1};

} // namespace

const std::string &instanceMark()
{
    static const std::string mark = [] {
        applicationSession.store(::getsid(0));
        unsigned long long random = 0;
        if (::getrandom(&random, sizeof random, GRND_NONBLOCK) != sizeof random) {
            timespec now{};
            ::clock_gettime(CLOCK_MONOTONIC, &now);
            random = static_cast<unsigned long long>(now.tv_nsec) ^ (static_cast<unsigned long long>(now.tv_sec) << 20);
        }
        char text[64];
        std::snprintf(text, sizeof text, "%ld-%016llx", static_cast<long>(::getpid()), random);
        // Started under another copy's mark: this copy's marks go below it.
        // Anything but a mark's characters, or one absurdly long, is not a
        // mark and is not kept.
        const char *inherited = std::getenv(ownerVariable);
        const std::string_view outer = inherited ? inherited : "";
        const bool usable = !outer.empty() && outer.size() <= 2048 &&
                            outer.find_first_not_of("0123456789abcdef-/") == std::string_view::npos;
        return usable ? std::string(outer) + '/' + text : std::string(text);
    }();
    return mark;
}

std::string newOwnerMark()
{
    return instanceMark() + '/' + std::to_string(nextOwner.fetch_add(1));
}

void setEnvironmentSourceForTesting(pid_t pid, const char *path)
{
    std::snprintf(testEnvironmentPath, sizeof testEnvironmentPath, "%s", path ? path : "");
    testEnvironmentPid.store(path ? pid : 0);
}

MarkedScan signalMarked(std::string_view mark, int sig, pid_t spareGroup)
{
    MarkedScan result;
    if (mark.empty())
        return result;
    const pid_t self = ::getpid();
    const uid_t user = ::geteuid();
    const pid_t testPid = testEnvironmentPid.load();
    std::unordered_map<pid_t, Marked> marked;
    char path[64];
    std::string environment;
    forEachProcess([&](pid_t pid) {
        if (pid == self)
            return;
        struct stat info {};
        std::snprintf(path, sizeof path, "/proc/%ld", static_cast<long>(pid));
        if (::stat(path, &info) != 0 || info.st_uid != user)
            return;
        // Pinned first: the environment read next is this very process's.
        Marked found;
        found.pidfd = openPidFd(pid);
        std::snprintf(path, sizeof path, "/proc/%ld/environ", static_cast<long>(pid));
        const auto answer = boundedReader().read(pid, pid == testPid ? testEnvironmentPath : path, environment);
        if (answer == BoundedReader::Answer::late)
            ++result.unanswered;
        if (answer == BoundedReader::Answer::read && isMarkOrBelow(environmentValue(environment, ownerVariable), mark) &&
            readStat(pid, found.stat) && found.stat.state != 'Z' && found.stat.state != 'X') {
            // The launcher names the process it started; what that process
            // starts inherits the name but is not the one launched (an
            // application the desktop launched hands it to all its children).
            found.desktopLaunched =
                environmentValue(environment, "GIO_LAUNCHED_DESKTOP_FILE_PID") == std::to_string(pid);
            marked.emplace(pid, found);
        } else if (found.pidfd >= 0) {
            ::close(found.pidfd);
        }
    });

    // The shared servers, and what each of them started, stay.
    Listeners listeners;
    std::set<pid_t> servers;
    for (const auto &[pid, process] : marked) {
        if (isSharedServer(pid, process, marked, listeners))
            servers.insert(pid);
    }
    const auto belowServer = [&](pid_t pid) {
        for (int depth = 0; depth < 4096; ++depth) {
            if (servers.contains(pid))
                return true;
            const auto it = marked.find(pid);
            if (it == marked.end())
                return false;
            pid = it->second.stat.parent;
        }
        return false;
    };

    for (const auto &[pid, process] : marked) {
        const bool spared = (spareGroup > 0 && process.stat.group == spareGroup) || belowServer(pid);
        if (!spared) {
            const bool sent = process.pidfd >= 0 ? sendThroughPidFd(process.pidfd, sig) : ::kill(pid, sig) == 0;
            if (sent)
                ++result.signalled;
        }
        if (process.pidfd >= 0)
            ::close(process.pidfd);
    }
    return result;
}

void killMarked(std::string_view mark)
{
    // A killed process lingers for a moment before it is a zombie, so a
    // pass may count it again; a few passes settle it. A process that did
    // not answer may be ours: it is asked for a few passes more.
    for (int pass = 0; pass < 50; ++pass) {
        const MarkedScan scan = signalMarked(mark, SIGKILL);
        if (scan.signalled == 0 && (scan.unanswered == 0 || pass >= 5))
            return;
        timespec step{0, 10'000'000};
        ::nanosleep(&step, nullptr);
    }
}

namespace {

bool hasMemberFrom(pid_t id, std::uint64_t bootTicks, bool session)
{
    bool found = false;
    forEachProcess([&](pid_t pid) {
        ProcStat stat;
        if (!found && readStat(pid, stat) && (session ? stat.session : stat.group) == id && stat.state != 'Z' &&
            stat.started <= bootTicks)
            found = true;
    });
    return found;
}

} // namespace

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
    const auto hz = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
    return static_cast<std::uint64_t>(now.tv_sec) * hz + static_cast<std::uint64_t>(now.tv_nsec) * hz / 1000000000u;
}

std::vector<pid_t> sessionMembers(pid_t session)
{
    std::vector<pid_t> found;
    DIR *proc = ::opendir("/proc");
    if (!proc)
        return found;
    char path[64];
    char stat[1024];
    while (const dirent *entry = ::readdir(proc)) {
        char *end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0')
            continue;
        std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
        if (readProcFile(path, stat, sizeof stat) <= 0)
            continue;
        // "pid (comm) state ppid pgrp session ...": the name may hold
        // anything, so the fields are counted from its closing parenthesis.
        const char *close = std::strrchr(stat, ')');
        if (!close || close[1] != ' ' || close[2] == '\0')
            continue;
        const char state = close[2];
        long ppid = 0, group = 0, sid = 0;
        if (std::sscanf(close + 3, " %ld %ld %ld", &ppid, &group, &sid) != 3)
            continue;
        if (sid == session && state != 'Z' && state != 'X')
            found.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(proc);
    return found;
}

bool ignoresHangup(pid_t pid)
{
    char path[64];
    char status[4096];
    std::snprintf(path, sizeof path, "/proc/%ld/status", static_cast<long>(pid));
    if (readProcFile(path, status, sizeof status) <= 0)
        return false;
    const char *line = std::strstr(status, "\nSigIgn:");
    if (!line)
        return false;
    const unsigned long long mask = std::strtoull(line + 8, nullptr, 16);
    return (mask >> (SIGHUP - 1)) & 1u;
}

void killTerminalSession(pid_t session)
{
    if (session <= 0)
        return;
    for (pid_t pid : sessionMembers(session)) {
        if (pid == session || !ignoresHangup(pid))
            ::kill(pid, SIGKILL);
    }
}

void readyForExec() noexcept
{
    struct sigaction defaults = {};
    defaults.sa_handler = SIG_DFL;
    sigemptyset(&defaults.sa_mask);
    for (int sig : defaultedSignals)
        ::sigaction(sig, &defaults, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    DescriptorLimit::restoreForChild();
}

} // namespace quelvar::childprocess
