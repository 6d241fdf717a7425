#include "platform/ChildProcessSupport.h"

#include "platform/DescriptorLimit.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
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
#include <unordered_set>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quelvar::childprocess {

namespace {

// Descriptors held in reserve for the scans: with the descriptor limit
// reached (a tool that leaks them, or a runaway one), a scan gives one back
// for each file it must open, so it still finds and signals what it must.
class DescriptorReserve {
public:
    int open(const char *path, int flags)
    {
        int fd = ::open(path, flags | O_CLOEXEC);
        if (fd >= 0 || (errno != EMFILE && errno != ENFILE))
            return fd;
        std::lock_guard guard(m_lock);
        if (m_count == 0) {
            errno = EMFILE;
            return -1;
        }
        ::close(m_spare[--m_count]);
        m_filled.store(false, std::memory_order_relaxed);
        fd = ::open(path, flags | O_CLOEXEC);
        const int saved = errno;
        if (fd < 0)
            refillLocked();
        errno = saved;
        return fd;
    }

    void close(int fd)
    {
        ::close(fd);
        refill();
    }

    // Takes back what the reserve gave out, once descriptors are free again.
    void refill()
    {
        if (m_filled.load(std::memory_order_relaxed))
            return;
        std::lock_guard guard(m_lock);
        refillLocked();
    }

    void fill()
    {
        std::lock_guard guard(m_lock);
        refillLocked();
    }

private:
    static constexpr int size = 4;

    void refillLocked()
    {
        while (m_count < size) {
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                break;
            m_spare[m_count++] = fd;
        }
        m_filled.store(m_count == size, std::memory_order_relaxed);
    }

    std::mutex m_lock;
    int m_spare[size] = {};
    int m_count = 0;
    std::atomic<bool> m_filled{false};
};

DescriptorReserve &descriptors()
{
    static auto *reserve = new DescriptorReserve; // never deleted: scans may run at exit
    return *reserve;
}

// Reads a small /proc file whole into `buffer`; the length, or -1.
ssize_t readProcFile(const char *path, char *buffer, size_t size)
{
    const int fd = descriptors().open(path, O_RDONLY);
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
    descriptors().close(fd);
    buffer[got] = '\0';
    return got;
}

// Reads a /proc file of any length whole; false (errno set) when it cannot
// be opened.
bool readWholeProcFile(const char *path, std::string &out)
{
    out.clear();
    const int fd = descriptors().open(path, O_RDONLY);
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
    descriptors().close(fd);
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

bool exited(const ProcStat &stat)
{
    return stat.state == 'Z' || stat.state == 'X';
}

// Calls `each(pid)` for every numbered entry of /proc; false when /proc
// could not be listed.
template <typename Each>
bool forEachProcess(Each each)
{
    const int fd = descriptors().open("/proc", O_RDONLY | O_DIRECTORY);
    DIR *proc = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (!proc) {
        if (fd >= 0)
            descriptors().close(fd);
        return false;
    }
    while (const dirent *entry = ::readdir(proc)) {
        char *end = nullptr;
        const long number = std::strtol(entry->d_name, &end, 10);
        if (number > 0 && *end == '\0')
            each(static_cast<pid_t>(number));
    }
    ::closedir(proc);
    descriptors().refill();
    return true;
}

std::atomic<pid_t> testEnvironmentPid{0};
char testEnvironmentPath[512];

// The application's process and session, noted with the instance mark (so
// the watcher, which has a session of its own, knows them too).
std::atomic<pid_t> applicationPid{0};
std::atomic<pid_t> applicationSession{0};

// What one pass learnt of one process.
enum Seen : std::uint8_t {
    pending,
    other,    // not the user's, gone, or its environment is not for us to read
    unmarked, // read, carries no mark of the stop
    marked,   // read, carries it
    unread,   // could not be read (in time, or for want of a descriptor)
};

struct Slot {
    std::atomic<std::uint8_t> seen{pending};
    std::atomic<bool> returned{false}; // the read is over, whoever waited for it
    ProcStat stat;
};

// The processes one pass reads, and what it found.
struct Batch {
    std::string mark;
    uid_t user = 0;
    std::vector<pid_t> pids;
    std::unique_ptr<Slot[]> entries;
    std::atomic<size_t> next{0};
    std::atomic<size_t> resolved{0};
    std::mutex lock;
    std::condition_variable finished;

    // Settles slot `i` as `seen`, unless it was settled already (a read
    // that was given up on).
    void settle(size_t i, Seen seen)
    {
        std::uint8_t expected = pending;
        if (!entries[i].seen.compare_exchange_strong(expected, seen))
            return;
        if (resolved.fetch_add(1) + 1 == pids.size()) {
            std::lock_guard guard(lock);
            finished.notify_all();
        }
    }
};

// Reads process `i` of the batch. `onCaller`: there is no helper thread, so
// a process that waits in the kernel (state D), the kind whose memory may
// stay locked, is not read on this thread, which could not leave the read.
void examine(Batch &batch, size_t i, bool onCaller)
{
    const pid_t pid = batch.pids[i];
    Slot &slot = batch.entries[i];
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld", static_cast<long>(pid));
    struct stat info {};
    if (::stat(path, &info) != 0 || info.st_uid != batch.user) {
        batch.settle(i, other);
        return;
    }
    const bool substitute = pid == testEnvironmentPid.load();
    ProcStat stat;
    bool haveStat = false;
    if (onCaller) {
        if (!readStat(pid, stat) || exited(stat)) {
            batch.settle(i, other);
            return;
        }
        haveStat = true;
        if (stat.state == 'D' || substitute) {
            batch.settle(i, unread);
            return;
        }
    }
    thread_local std::string environment;
    std::snprintf(path, sizeof path, "/proc/%ld/environ", static_cast<long>(pid));
    if (!readWholeProcFile(substitute ? testEnvironmentPath : path, environment)) {
        batch.settle(i, errno == EMFILE || errno == ENFILE ? unread : other);
        return;
    }
    if (!isMarkOrBelow(environmentValue(environment, ownerVariable), batch.mark)) {
        batch.settle(i, unmarked);
        return;
    }
    if (!haveStat && (!readStat(pid, stat) || exited(stat))) {
        batch.settle(i, other);
        return;
    }
    slot.stat = stat;
    batch.settle(i, marked);
}

std::int64_t nowNs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Reading a process's environment takes the lock of its memory map. A
// process stuck in the kernel while that lock is held (a page fault on a
// hung network or FUSE mount) would hold the reader until it wakes up. So a
// pass hands its whole list to a helper thread, which reads one process
// after the other, and the caller only watches: a read that has not come
// back within a short bound is given up on (that process counts as
// unanswered), the rest of the list goes to another helper, and that
// process is not read again until the earlier read has returned. The
// helpers are kept for later passes. Where none can be had (the user's
// process limit reached), the caller reads the rest itself.
class ScanThreads {
public:
    ScanThreads() : m_owner(::getpid()) {}

    pid_t owner() const { return m_owner; }

    void prepare(int count)
    {
        std::lock_guard guard(m_lock);
        while (static_cast<int>(m_idle.size()) < count && spawnLocked()) {
        }
    }

    // Leaves out of `batch` (settled unread) what an earlier read still
    // waits on.
    void skipLate(Batch &batch)
    {
        std::lock_guard guard(m_lock);
        if (m_late.empty())
            return;
        std::erase_if(m_late, [](const auto &entry) {
            return entry.second.first->entries[entry.second.second].returned.load();
        });
        for (size_t i = 0; i < batch.pids.size(); ++i) {
            if (m_late.contains(batch.pids[i]))
                batch.settle(i, unread);
        }
    }

    void run(const std::shared_ptr<Batch> &batch)
    {
        const size_t count = batch->pids.size();
        std::vector<Worker *> helpers;
        if (Worker *w = take(batch))
            helpers.push_back(w);
        else
            work(*batch, nullptr);
        for (;;) {
            {
                std::unique_lock lock(batch->lock);
                if (batch->finished.wait_for(lock, watchStep, [&] { return batch->resolved.load() == count; }))
                    return;
            }
            const std::int64_t now = nowNs();
            for (auto it = helpers.begin(); it != helpers.end();) {
                Worker *w = *it;
                const size_t item = w->item.load();
                const std::int64_t since = w->busySince.load();
                if (w->running.load() != batch.get()) {
                    it = helpers.erase(it); // done with this pass
                    continue;
                }
                if (since == 0 || w->item.load() != item || now - since < answerWithinNs) {
                    ++it;
                    continue;
                }
                // Stuck: the read is left to this helper, the rest goes on
                // without it.
                batch->settle(item, unread);
                {
                    std::lock_guard guard(m_lock);
                    m_late[batch->pids[item]] = {batch, item};
                }
                it = helpers.erase(it);
                if (Worker *fresh = take(batch)) {
                    helpers.push_back(fresh);
                    break;
                }
                work(*batch, nullptr);
                break;
            }
            if (helpers.empty() && batch->next.load() >= count && batch->resolved.load() < count) {
                // Nothing left to read and no helper of this pass is
                // waiting: what is still open is being read by a helper
                // given up on; it stays unread.
                for (size_t i = 0; i < count; ++i)
                    batch->settle(i, unread);
            }
        }
    }

private:
    static constexpr auto watchStep = std::chrono::milliseconds(20);
    static constexpr std::int64_t answerWithinNs = 250'000'000;
    // Every helper left waiting on a stuck read costs little, but not
    // nothing: past a bound, no more are made.
    static constexpr size_t maxHelpers = 64;

    struct Worker {
        std::atomic<std::int64_t> busySince{0};
        std::atomic<size_t> item{0};
        std::atomic<const Batch *> running{nullptr}; // the batch it reads now
        std::shared_ptr<Batch> batch;                // the next one, set under m_lock
        bool assigned = false;
    };

    // `helper`: the thread's own record, or null on the caller.
    static void work(Batch &batch, Worker *helper)
    {
        for (;;) {
            const size_t i = batch.next.fetch_add(1);
            if (i >= batch.pids.size())
                return;
            if (helper) {
                helper->item.store(i);
                helper->busySince.store(nowNs());
            }
            examine(batch, i, helper == nullptr);
            batch.entries[i].returned.store(true);
            if (helper)
                helper->busySince.store(0);
        }
    }

    void serve(Worker *w)
    {
        std::unique_lock lock(m_lock);
        for (;;) {
            m_wake.wait(lock, [w] { return w->assigned; });
            const std::shared_ptr<Batch> batch = std::move(w->batch);
            lock.unlock();
            work(*batch, w);
            w->running.store(nullptr);
            lock.lock();
            w->assigned = false;
            m_idle.push_back(w);
        }
    }

    bool spawnLocked()
    {
        if (m_all >= maxHelpers)
            return false;
        auto *w = new Worker; // lives as long as its thread, which never ends
        try {
            std::thread([this, w] { serve(w); }).detach();
        } catch (...) {
            delete w;
            return false;
        }
        ++m_all;
        m_idle.push_back(w);
        return true;
    }

    Worker *take(const std::shared_ptr<Batch> &batch)
    {
        std::lock_guard guard(m_lock);
        if (m_idle.empty() && !spawnLocked())
            return nullptr;
        Worker *w = m_idle.back();
        m_idle.pop_back();
        w->batch = batch;
        w->busySince.store(0);
        w->running.store(batch.get());
        w->assigned = true;
        m_wake.notify_all();
        return w;
    }

    const pid_t m_owner;
    std::mutex m_lock;
    std::condition_variable m_wake;
    std::vector<Worker *> m_idle;
    size_t m_all = 0;
    std::map<pid_t, std::pair<std::shared_ptr<Batch>, size_t>> m_late;
};

// The helpers of this process. A forked child has none of its parent's
// threads, so it starts afresh (what the parent's record holds is left).
ScanThreads &scanThreads()
{
    static std::atomic<ScanThreads *> current{nullptr};
    ScanThreads *threads = current.load();
    const pid_t self = ::getpid();
    while (!threads || threads->owner() != self) {
        auto *fresh = new ScanThreads; // never deleted: its threads may outlive any exit-time destructor
        if (current.compare_exchange_strong(threads, fresh))
            return *fresh;
        delete fresh;
    }
    return *threads;
}

// Where the user's own clients find their servers by default, from the
// environment this process had when its instance mark was made.
struct Rendezvous {
    std::string multiplexer; // the terminal multiplexer's per-user folder
    std::string runtime;     // the user's runtime folder; empty when unset
    std::string gnupgHome;
    std::string ssh; // ~/.ssh

    Rendezvous()
    {
        const auto variable = [](const char *name) {
            const char *value = std::getenv(name);
            std::string text = value ? value : "";
            while (text.size() > 1 && text.back() == '/')
                text.pop_back();
            return text;
        };
        std::string home = variable("HOME");
        if (home.empty()) {
            if (const passwd *entry = ::getpwuid(::geteuid()))
                home = entry->pw_dir ? entry->pw_dir : "";
        }
        const std::string tmux = variable("TMUX_TMPDIR");
        multiplexer = (tmux.empty() ? std::string("/tmp") : tmux) + "/tmux-" + std::to_string(::geteuid());
        runtime = variable("XDG_RUNTIME_DIR");
        gnupgHome = variable("GNUPGHOME");
        if (gnupgHome.empty() && !home.empty())
            gnupgHome = home + "/.gnupg";
        if (!home.empty())
            ssh = home + "/.ssh";
    }
};

const Rendezvous &rendezvous()
{
    static const Rendezvous *places = new Rendezvous;
    return *places;
}

// A socket under ~/.ssh: where the user's client finds a connection master.
// Only called for a path that already passed isRendezvousPath.
bool isConnectionMasterPath(std::string_view path)
{
    const std::string &ssh = rendezvous().ssh;
    return !ssh.empty() && path.size() > ssh.size() + 1 && path.starts_with(ssh) && path[ssh.size()] == '/';
}

// The sockets of this moment, read once per pass when needed: the bound
// paths of listening Unix-domain sockets (abstract names left out), every
// TCP and UDP socket, and which of the TCP ones are connections (not
// listening).
struct SocketTables {
    bool loaded = false;
    std::unordered_map<unsigned long, std::string> unixListening;
    std::unordered_set<unsigned long> network;
    std::unordered_set<unsigned long> tcpConnections;

    void load()
    {
        if (loaded)
            return;
        loaded = true;
        std::string text;
        if (readWholeProcFile("/proc/net/unix", text)) {
            forEachLine(text, [this](const char *line) {
                // "Num RefCount Protocol Flags Type St Inode [Path]"; the
                // flag 0x10000 marks a listening socket.
                unsigned long flags = 0, inode = 0;
                int pathAt = 0;
                if (std::sscanf(line, "%*s %*s %*s %lx %*s %*s %lu %n", &flags, &inode, &pathAt) >= 2 &&
                    (flags & 0x10000) && pathAt > 0 && line[pathAt] == '/')
                    unixListening.emplace(inode, std::string(line + pathAt));
            });
        }
        for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6", "/proc/net/udp", "/proc/net/udp6"}) {
            if (!readWholeProcFile(table, text))
                continue;
            const bool tcp = std::string_view(table).starts_with("/proc/net/tcp");
            forEachLine(text, [this, tcp](const char *line) {
                // "sl local remote st tx:rx tr:when retrnsmt uid timeout inode";
                // a TCP state of 0A is a listening socket.
                unsigned long state = 0, inode = 0;
                if (std::sscanf(line, "%*s %*s %*s %lx %*s %*s %*s %*s %*s %lu", &state, &inode) != 2 || inode == 0)
                    return;
                network.insert(inode);
                if (tcp && state != 0x0A)
                    tcpConnections.insert(inode);
            });
        }
    }

    template <typename Each>
    static void forEachLine(std::string &text, Each each)
    {
        size_t start = text.find('\n'); // past the heading
        while (start != std::string::npos && start + 1 < text.size()) {
            size_t end = text.find('\n', start + 1);
            if (end == std::string::npos)
                end = text.size();
            text[end] = '\0';
            each(text.c_str() + start + 1);
            start = end < text.size() - 1 ? end : std::string::npos;
        }
    }
};

// The socket inodes `pid` holds open.
std::vector<unsigned long> socketsOf(pid_t pid)
{
    std::vector<unsigned long> found;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/fd", static_cast<long>(pid));
    const int fd = descriptors().open(path, O_RDONLY | O_DIRECTORY);
    DIR *fds = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (!fds) {
        if (fd >= 0)
            descriptors().close(fd);
        return found;
    }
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
    descriptors().refill();
    return found;
}

// What the sockets of one process say about it.
struct SocketShape {
    bool rendezvous = false;       // listens where the user's clients look
    bool connectionMaster = false; // ... and that place is under ~/.ssh
    bool network = false;          // holds a TCP or UDP socket
    bool onlyTcpConnections = true; // every network socket is a TCP connection, none listens

    // A shared server the user's clients reach: no network socket at all,
    // except that a connection master under ~/.ssh holds the connections it
    // made for them (never a listening port, never UDP).
    bool sharedServer() const { return rendezvous && (!network || (connectionMaster && onlyTcpConnections)); }
};

SocketShape socketShape(pid_t pid, SocketTables &tables)
{
    SocketShape shape;
    const std::vector<unsigned long> sockets = socketsOf(pid);
    if (sockets.empty())
        return shape;
    tables.load();
    for (unsigned long inode : sockets) {
        if (tables.network.contains(inode)) {
            shape.network = true;
            shape.onlyTcpConnections = shape.onlyTcpConnections && tables.tcpConnections.contains(inode);
        } else if (const auto it = tables.unixListening.find(inode); it != tables.unixListening.end()) {
            if (isRendezvousPath(it->second)) {
                shape.rendezvous = true;
                shape.connectionMaster = shape.connectionMaster || isConnectionMasterPath(it->second);
            }
        }
    }
    return shape;
}

// Sends `sig` to the process that pass read as (`pid`, `stat`): pinned with
// a pidfd, which is used only once the process behind the number is seen
// to be the one read (same start). Without a pidfd, by number right after
// the same check.
bool sendTo(pid_t pid, const ProcStat &stat, int sig)
{
    int pidfd = openPidFd(pid);
    if (pidfd < 0 && (errno == EMFILE || errno == ENFILE)) {
        // At the descriptor limit: one from the reserve.
        const int spare = descriptors().open("/dev/null", O_RDONLY);
        if (spare >= 0) {
            ::close(spare);
            pidfd = openPidFd(pid);
        }
    }
    ProcStat now;
    const bool same = readStat(pid, now) && now.started == stat.started && !exited(now);
    bool sent = false;
    if (same)
        sent = pidfd >= 0 ? sendThroughPidFd(pidfd, sig) : ::kill(pid, sig) == 0;
    if (pidfd >= 0)
        descriptors().close(pidfd);
    return sent;
}

bool inGroups(pid_t group, const std::vector<pid_t> &groups)
{
    return std::find(groups.begin(), groups.end(), group) != groups.end();
}

MarkedScan scanAndSignal(MarkedStop &stop, int sig, const std::function<void()> &afterJudging)
{
    MarkedScan result;
    const pid_t self = ::getpid();
    auto batch = std::make_shared<Batch>();
    batch->mark = stop.mark;
    batch->user = ::geteuid();
    if (!forEachProcess([&](pid_t pid) {
            if (pid != self)
                batch->pids.push_back(pid);
        })) {
        // Not even /proc could be listed: nothing is known this pass.
        result.unanswered = 1;
        if (!stop.judged && afterJudging)
            afterJudging();
        stop.judged = true;
        return result;
    }
    batch->entries = std::make_unique<Slot[]>(batch->pids.size());
    ScanThreads &threads = scanThreads();
    threads.skipLate(*batch);
    if (batch->resolved.load() < batch->pids.size())
        threads.run(batch);

    std::unordered_map<pid_t, ProcStat> found;
    for (size_t i = 0; i < batch->pids.size(); ++i) {
        const auto seen = batch->entries[i].seen.load();
        if (seen == marked)
            found.emplace(batch->pids[i], batch->entries[i].stat);
        else if (seen == unread)
            ++result.unanswered;
    }

    // Processes above marked ones that carry no mark, read when a walk up
    // the tree passes them.
    std::unordered_map<pid_t, ProcStat> others;
    const auto lookup = [&](pid_t pid, ProcStat &out) {
        if (const auto it = found.find(pid); it != found.end()) {
            out = it->second;
            return true;
        }
        if (const auto it = others.find(pid); it != others.end()) {
            out = it->second;
            return true;
        }
        if (!readStat(pid, out) || exited(out))
            return false;
        others.emplace(pid, out);
        return true;
    };
    const pid_t application = applicationPid.load();
    const pid_t ownSession = applicationSession.load();
    const auto detached = [&](const ProcStat &stat) {
        if (stat.session == ownSession || inGroups(stat.group, stop.ownGroups))
            return false;
        pid_t up = stat.parent;
        for (int depth = 0; depth < 4096 && up > 1; ++depth) {
            if (up == application || found.contains(up))
                return false;
            ProcStat above;
            if (!lookup(up, above))
                return true;
            if (inGroups(above.group, stop.ownGroups))
                return false;
            up = above.parent;
        }
        return true;
    };

    SocketTables tables;
    std::unordered_set<pid_t> servers;
    if (!stop.judged) {
        stop.judged = true;
        for (const auto &[pid, stat] : found) {
            if (!detached(stat))
                continue;
            if (socketShape(pid, tables).sharedServer()) {
                stop.servers.emplace_back(pid, stat.started);
                servers.insert(pid);
            }
        }
        if (afterJudging)
            afterJudging();
    } else {
        for (const auto &[pid, started] : stop.servers) {
            const auto it = found.find(pid);
            if (it == found.end() || it->second.started != started)
                continue;
            if (socketShape(pid, tables).sharedServer())
                servers.insert(pid);
        }
    }
    const auto belowServer = [&](pid_t pid) {
        for (int depth = 0; depth < 4096; ++depth) {
            if (servers.contains(pid))
                return true;
            const auto it = found.find(pid);
            if (it == found.end())
                return false;
            pid = it->second.parent;
        }
        return false;
    };

    for (const auto &[pid, stat] : found) {
        if (stop.spareGroup > 0 && stat.group == stop.spareGroup)
            continue;
        // What a shared server started stays, but not what serves on the
        // network (a process manager's dev servers).
        if (servers.contains(pid) || (belowServer(pid) && !socketShape(pid, tables).network))
            continue;
        if (sig == 0 ? ::kill(pid, 0) == 0 : sendTo(pid, stat, sig))
            ++result.signalled;
    }
    return result;
}

std::atomic<unsigned long> nextOwner{1};

} // namespace

const std::string &instanceMark()
{
    static const std::string mark = [] {
        applicationPid.store(::getpid());
        applicationSession.store(::getsid(0));
        rendezvous();
        descriptors().fill();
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

bool isRendezvousPath(std::string_view path)
{
    if (path.size() < 2 || path.front() != '/' || path.back() == '/' || path.find("//") != std::string_view::npos ||
        path.find("/./") != std::string_view::npos || path.find("/../") != std::string_view::npos ||
        path.ends_with("/.") || path.ends_with("/.."))
        return false;
    const size_t slash = path.rfind('/');
    const std::string_view folder = path.substr(0, slash);
    const std::string_view name = path.substr(slash + 1);
    const Rendezvous &places = rendezvous();
    const auto within = [&](const std::string &base) {
        return !base.empty() && folder.size() > base.size() && folder.starts_with(base) && folder[base.size()] == '/';
    };
    bool known = folder == places.multiplexer || (!places.runtime.empty() && folder == places.runtime) ||
                 (!places.gnupgHome.empty() && folder == places.gnupgHome && name.starts_with("S.")) ||
                 (!places.ssh.empty() && (folder == places.ssh || within(places.ssh)));
    if (!known && !places.runtime.empty()) {
        // GnuPG's sockets in the runtime folder: gnupg/S.*, and
        // gnupg/d.<hash>/S.* for a home other than the default.
        const std::string gnupg = places.runtime + "/gnupg";
        const bool hashed = within(gnupg) && folder.substr(gnupg.size() + 1).starts_with("d.") &&
                            folder.substr(gnupg.size() + 1).find('/') == std::string_view::npos;
        known = (folder == gnupg || hashed) && name.starts_with("S.");
    }
    if (!known)
        return false;
    // The user's own folder, which nobody else may write to: the place a
    // client trusts, not one anyone could have set up.
    struct stat info {};
    const std::string folderText(folder);
    return ::lstat(folderText.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
           (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

void prepareScanThreads()
{
    descriptors().fill();
    scanThreads().prepare(2);
}

MarkedScan signalMarked(MarkedStop &stop, int sig, const std::function<void()> &afterJudging)
{
    if (stop.mark.empty()) {
        if (!stop.judged && afterJudging)
            afterJudging();
        stop.judged = true;
        return {};
    }
    try {
        return scanAndSignal(stop, sig, afterJudging);
    } catch (...) {
        // Out of memory, most likely: this pass knows nothing, a later one
        // asks again.
        if (!stop.judged && afterJudging) {
            stop.judged = true;
            afterJudging();
        }
        MarkedScan failed;
        failed.unanswered = 1;
        return failed;
    }
}

void killMarked(MarkedStop &stop)
{
    // A killed process lingers for a moment before it is a zombie, so a
    // pass may count it again; a few passes settle it. A process that did
    // not answer may be ours: it is asked for a few passes more.
    for (int pass = 0; pass < 50; ++pass) {
        const MarkedScan scan = signalMarked(stop, SIGKILL);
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
    forEachProcess([&](pid_t pid) {
        ProcStat stat;
        if (readStat(pid, stat) && stat.session == session && !exited(stat))
            found.push_back(pid);
    });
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
