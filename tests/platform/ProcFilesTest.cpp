#include "platform/ProcFiles.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace quelvar::childprocess;

// A forked child closes what it inherited, and the numbers are taken again
// by descriptors of its own, as the watcher's are by the pidfds that pin the
// groups it watches. At its descriptor limit its reads still work, from a
// reserve of its own, and never close one of its descriptors.
TEST(ProcFiles, AForkedChildsReserveIsItsOwn)
{
    fillDescriptorReserve(); // this process's
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // System calls and the readers only, as in the watcher.
        const int out = ::dup2(report[1], 3);
        ::syscall(SYS_close_range, 4u, ~0u, 0u);
        fillDescriptorReserve();
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = 64;
        ::setrlimit(RLIMIT_NOFILE, &limit);
        // Its own: copies of one pipe's end, told apart from anything else
        // by the pipe's inode.
        int pins[2];
        struct stat pin {};
        if (::pipe2(pins, O_CLOEXEC) != 0 || ::fstat(pins[0], &pin) != 0)
            ::_exit(1);
        int own[64];
        int count = 0;
        for (int fd; count < 64 && (fd = ::fcntl(pins[0], F_DUPFD_CLOEXEC, 0)) >= 0;)
            own[count++] = fd;
        char stat[512];
        const bool read = readProcFile("/proc/self/stat", stat, sizeof stat) > 0;
        int closed = 0;
        for (int i = 0; i < count; ++i) {
            struct stat now {};
            if (::fstat(own[i], &now) != 0 || now.st_ino != pin.st_ino || now.st_dev != pin.st_dev)
                ++closed;
        }
        const char result[3] = {static_cast<char>(read), static_cast<char>(closed), static_cast<char>(count)};
        [[maybe_unused]] const auto written = ::write(out, result, sizeof result);
        ::_exit(0);
    }
    ::close(report[1]);
    char result[3] = {};
    const ssize_t got = ::read(report[0], result, sizeof result);
    ::close(report[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_EQ(got, 3) << "the child did not report";
    EXPECT_GT(result[2], 0) << "the child opened nothing of its own";
    EXPECT_TRUE(result[0]) << "the read at the limit failed";
    EXPECT_EQ(result[1], 0) << "descriptors of the child's own were closed (and their numbers taken)";
}
