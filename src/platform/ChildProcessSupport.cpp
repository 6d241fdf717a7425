#include "platform/ChildProcessSupport.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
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

} // namespace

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
