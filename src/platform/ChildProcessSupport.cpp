#include "platform/ChildProcessSupport.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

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

// Whether the NUL-separated environment block sets the owner variable to
// `mark`, or below it when `withOwners`.
bool environmentHasMark(const std::string &environment, std::string_view mark, bool withOwners)
{
    const std::string_view block(environment);
    const std::string_view prefix(ownerVariable);
    size_t start = 0;
    while (start < block.size()) {
        size_t end = block.find('\0', start);
        if (end == std::string_view::npos)
            end = block.size();
        const std::string_view entry = block.substr(start, end - start);
        start = end + 1;
        if (entry.size() <= prefix.size() || entry.substr(0, prefix.size()) != prefix || entry[prefix.size()] != '=')
            continue;
        const std::string_view value = entry.substr(prefix.size() + 1);
        if (value == mark)
            return true;
        return withOwners && value.size() > mark.size() && value.substr(0, mark.size()) == mark &&
               value[mark.size()] == '/';
    }
    return false;
}

// The process group of `pid` from /proc; -1 when unknown.
pid_t groupOf(pid_t pid)
{
    char path[64];
    char stat[1024];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", static_cast<long>(pid));
    if (readProcFile(path, stat, sizeof stat) <= 0)
        return -1;
    const char *close = std::strrchr(stat, ')');
    long ppid = 0, group = 0;
    char state = 0;
    if (!close || std::sscanf(close + 1, " %c %ld %ld", &state, &ppid, &group) != 3)
        return -1;
    return static_cast<pid_t>(group);
}

std::atomic<unsigned long> nextOwner{1};

} // namespace

const std::string &instanceMark()
{
    static const std::string mark = [] {
        unsigned long long random = 0;
        if (::getrandom(&random, sizeof random, GRND_NONBLOCK) != sizeof random) {
            timespec now{};
            ::clock_gettime(CLOCK_MONOTONIC, &now);
            random = static_cast<unsigned long long>(now.tv_nsec) ^ (static_cast<unsigned long long>(now.tv_sec) << 20);
        }
        char text[64];
        std::snprintf(text, sizeof text, "%ld-%016llx", static_cast<long>(::getpid()), random);
        return std::string(text);
    }();
    return mark;
}

std::string newOwnerMark()
{
    return instanceMark() + '/' + std::to_string(nextOwner.fetch_add(1));
}

int signalMarked(std::string_view mark, bool withOwners, int sig, pid_t spareGroup)
{
    if (mark.empty())
        return 0;
    DIR *proc = ::opendir("/proc");
    if (!proc)
        return 0;
    const pid_t self = ::getpid();
    const uid_t user = ::geteuid();
    int signalled = 0;
    char path[64];
    std::string environment;
    while (const dirent *entry = ::readdir(proc)) {
        char *end = nullptr;
        const long number = std::strtol(entry->d_name, &end, 10);
        if (number <= 0 || *end != '\0' || number == self)
            continue;
        const auto pid = static_cast<pid_t>(number);
        struct stat info {};
        std::snprintf(path, sizeof path, "/proc/%ld", number);
        if (::stat(path, &info) != 0 || info.st_uid != user)
            continue;
        // Pinned first: the environment read next is this very process's.
        const int pidfd = openPidFd(pid);
        std::snprintf(path, sizeof path, "/proc/%ld/environ", number);
        const bool matches = readWholeProcFile(path, environment) && environmentHasMark(environment, mark, withOwners) &&
                             (spareGroup <= 0 || groupOf(pid) != spareGroup);
        if (matches) {
            const bool sent = pidfd >= 0 ? sendThroughPidFd(pidfd, sig) : ::kill(pid, sig) == 0;
            if (sent)
                ++signalled;
        }
        if (pidfd >= 0)
            ::close(pidfd);
    }
    ::closedir(proc);
    return signalled;
}

void killMarked(std::string_view mark, bool withOwners)
{
    // A killed process lingers for a moment before it is a zombie, so a
    // pass may count it again; a few passes settle it.
    for (int pass = 0; pass < 50; ++pass) {
        if (signalMarked(mark, withOwners, SIGKILL) == 0)
            return;
        timespec step{0, 10'000'000};
        ::nanosleep(&step, nullptr);
    }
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

} // namespace quelvar::childprocess
