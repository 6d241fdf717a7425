#pragma once

// Choosing the number of the next process, for tests of what a process
// number that another process took over is. It needs the right to write
// /proc/sys/kernel/ns_last_pid, and it rewinds the count of the pid
// namespace it runs in: outside a namespace of its own, a test that does so
// runs alone (see tests/CMakeLists.txt).

#include <QByteArray>
#include <QFile>

#include <csignal>

#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quelvar::test {

// Starts `sleep 300` as process `pid`, which must be free, leading a group
// of its own or not, by setting the last number given out (through
// `lastPid`, /proc/sys/kernel/ns_last_pid open for writing) just below it
// before each of up to `attempts` starts: other processes take numbers too.
// The process, or -1 when something else took the number every time.
inline pid_t startSleepAs(pid_t pid, QFile &lastPid, bool ownGroup, int attempts = 500)
{
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (ownGroup) {
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
    }
    char sleepName[] = "sleep", sleepTime[] = "300";
    char *sleepArgs[] = {sleepName, sleepTime, nullptr};
    pid_t other = -1;
    for (int attempt = 0; attempt < attempts && other != pid; ++attempt) {
        if (other > 0) {
            ::kill(other, SIGKILL);
            ::waitpid(other, nullptr, 0);
        }
        // Started at once after the write.
        lastPid.seek(0);
        lastPid.write(QByteArray::number(pid - 1));
        if (::posix_spawn(&other, "/bin/sleep", nullptr, &attributes, sleepArgs, environ) != 0)
            other = -1;
    }
    posix_spawnattr_destroy(&attributes);
    if (other != pid && other > 0) {
        ::kill(other, SIGKILL);
        ::waitpid(other, nullptr, 0);
        return -1;
    }
    return other;
}

} // namespace quelvar::test
