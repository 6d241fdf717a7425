#include "platform/ProcessTable.h"

#include "support/Wait.h"

#include <QFile>

#include <gtest/gtest.h>

#include <csignal>

#include <sys/wait.h>
#include <unistd.h>

using namespace quelvar::childprocess;

namespace {

// A child that waits for a byte on `input`; when `leaveSession`, it first
// leaves its session (as a job the user detaches with `setsid`), then
// answers a byte on `output` and waits to be killed.
pid_t startWaiter(int input, int output, bool leaveSession)
{
    const pid_t child = ::fork();
    if (child == 0) {
        char byte = 0;
        if (::read(input, &byte, 1) != 1)
            ::_exit(1);
        if (leaveSession)
            ::setsid();
        [[maybe_unused]] const auto told = ::write(output, &byte, 1);
        for (;;)
            ::pause();
    }
    return child;
}

bool runs(pid_t pid)
{
    ProcStat stat;
    return readRunning(pid, stat);
}

} // namespace

// A process read in a session is signalled only while its number still names
// it, in that session: one that left the session since (a job the user
// detached) is left alone, as is a process that took over the number of
// one that has gone (which needs the right to choose the next process
// number).
TEST(ProcessTable, AProcessIsSignalledOnlyWhileItIsTheOneThatWasRead)
{
    int toChild[2], fromChild[2];
    ASSERT_EQ(::pipe(toChild), 0);
    ASSERT_EQ(::pipe(fromChild), 0);
    const pid_t detaching = startWaiter(toChild[0], fromChild[1], true);
    ASSERT_GT(detaching, 0);
    ProcStat read;
    ASSERT_TRUE(quelvar::test::waitUntil([&] { return readStat(detaching, read) && read.session == ::getsid(0); }));
    ASSERT_EQ(::write(toChild[1], "x", 1), 1);
    char byte = 0;
    ASSERT_EQ(::read(fromChild[0], &byte, 1), 1) << "the child did not leave its session";

    EXPECT_FALSE(signalSameProcess(detaching, read, SIGKILL, true)) << "it left the session it was read in";
    EXPECT_TRUE(runs(detaching));
    EXPECT_TRUE(signalSameProcess(detaching, read, SIGKILL)) << "the same process, whatever its session";
    EXPECT_EQ(::waitpid(detaching, nullptr, 0), detaching);
    for (int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1]})
        ::close(fd);

    QFile lastPid(QStringLiteral("/proc/sys/kernel/ns_last_pid"));
    if (!lastPid.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        GTEST_SKIP() << "the next process number cannot be chosen here (it needs root)";
    const pid_t first = ::fork();
    if (first == 0) {
        for (;;)
            ::pause();
    }
    ASSERT_GT(first, 0);
    ProcStat firstRead;
    ASSERT_TRUE(quelvar::test::waitUntil([&] { return readStat(first, firstRead); }));
    ::kill(first, SIGKILL);
    ::waitpid(first, nullptr, 0);
    // Process start times count in clock ticks: the one that takes the
    // number over starts some ticks later, as any that reuses a number does.
    const std::uint64_t goneAt = bootTicksNow();
    ASSERT_TRUE(quelvar::test::waitUntil([&] { return bootTicksNow() > goneAt + 1; }));
    pid_t other = -1;
    for (int attempt = 0; attempt < 500 && other != first; ++attempt) {
        if (other > 0) {
            ::kill(other, SIGKILL);
            ::waitpid(other, nullptr, 0);
        }
        lastPid.seek(0);
        lastPid.write(QByteArray::number(first - 1));
        other = ::fork();
        if (other == 0) {
            for (;;)
                ::pause();
        }
    }
    if (other != first) {
        ::kill(other, SIGKILL);
        ::waitpid(other, nullptr, 0);
        GTEST_SKIP() << "the number was taken by something else: " << first << " " << other;
    }
    EXPECT_FALSE(signalSameProcess(first, firstRead, SIGKILL)) << "another process took the number over";
    EXPECT_TRUE(runs(other));
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
}
