/*
 * Runs real child processes through Shell::runBlocking and Shell::run and checks the status, both
 * output streams and the timeout flag that come back. A fixture prepares a temporary folder with
 * two files that cannot be launched, and a table of cases drives one loop that runs a command and
 * hands its result to the case's own check. The remaining tests cover the environment, the working
 * directory, SIGPIPE and the event loop. Diagnostics entries and environment variables belong to
 * the whole process, so the fixture clears the former before a test and the tests unset the
 * variables they set.
 */
#include "platform/ChildEnvironment.h"
#include "services/Diagnostics.h"
#include "services/Shell.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>

using namespace quelvar;

namespace {

const QString sh = QStringLiteral("/bin/sh");

// The body reaches sh as one argument after -c, so it needs quoting for the shell but none for the
// launch.
QStringList script(const QString &body)
{
    return {QStringLiteral("-c"), body};
}

bool hasLine(const QString &needle)
{
    for (const QString &line : Diagnostics::entries()) {
        if (line.contains(needle))
            return true;
    }
    return false;
}

struct RunCase {
    const char *name;
    QString executable;
    QStringList arguments;
    // No value and an empty string are different inputs: the first gives the child /dev/null, the
    // second an input that ends at once.
    std::optional<QString> input;
    // In seconds; the loop multiplies it by 1000 to compare it with elapsed milliseconds.
    double timeout;
    // Checks the result; given how many milliseconds the run lasted past its
    // timeout.
    std::function<void(const Shell::Result &, qint64)> check;
    // What a timeout case's script prints once it is ready to be timed out.
    QString readyMark = {};
};

} // namespace

class ShellRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Entries left by an earlier test would upset the count that Cases compares with its
        // number of timeouts.
        Diagnostics::clearEntries();
        ASSERT_TRUE(dir.isValid());
        plainFile = dir.filePath(QStringLiteral("plain.sh"));
        QFile f(plainFile);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("#!/bin/sh\necho hi\n");
        f.close();
        // The content is a valid script, so the missing execute bit is the one reason left to
        // refuse it.
        QFile::setPermissions(plainFile, QFile::ReadOwner | QFile::WriteOwner);
        // Executable, but in no format the system runs.
        unrunnableFile = dir.filePath(QStringLiteral("unrunnable"));
        QFile u(unrunnableFile);
        ASSERT_TRUE(u.open(QIODevice::WriteOnly));
        u.write("\x7f\x01\x02 no program\n");
        u.close();
        // With the execute bit set the file gets past a permission check, so the failure has to
        // come from the launch itself, as ENOEXEC.
        QFile::setPermissions(unrunnableFile, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    QTemporaryDir dir;
    QString plainFile, unrunnableFile;
};

TEST_F(ShellRun, Cases)
{
    // 1 << 20 is 1048576, the count the script below asks of head. A pipe holds less than that by
    // default, so the data cannot be handed over in one go.
    const QByteArray megabyte(1 << 20, 'x');
    const QString megabyteText = QString::fromLatin1(megabyte);

    const std::vector<RunCase> cases = {
        {"missing executable", QStringLiteral("/nonexistent/tool"), {}, std::nullopt, 5,
         [](const Shell::Result &r, qint64) {
             // Status -1 marks a command that did not start; the reason is in the error text.
             EXPECT_EQ(r, (Shell::Result{-1, {}, QStringLiteral("Not executable: /nonexistent/tool"), false}));
         }},
        {"file without execute permission", plainFile, {}, std::nullopt, 5,
         [&](const Shell::Result &r, qint64) {
             EXPECT_EQ(r.status, -1);
             EXPECT_EQ(r.stderr, QStringLiteral("Not executable: ") + plainFile);
         }},
        {"folder", dir.path(), {}, std::nullopt, 5,
         [&](const Shell::Result &r, qint64) {
             EXPECT_EQ(r.status, -1);
             EXPECT_EQ(r.stderr, QStringLiteral("Not executable: ") + dir.path());
         }},
        {"file the system cannot run", unrunnableFile, {}, std::nullopt, 5,
         [&](const Shell::Result &r, qint64) {
             EXPECT_EQ(r.status, -1);
             EXPECT_EQ(r.stderr, QStringLiteral("Couldn't launch %1: %2")
                                     .arg(unrunnableFile, QString::fromLocal8Bit(std::strerror(ENOEXEC))));
         }},
        {"non-zero exit keeps both streams", sh, script(QStringLiteral("echo out; echo err >&2; exit 3")),
         std::nullopt, 5,
         [](const Shell::Result &r, qint64) {
             EXPECT_EQ(r, (Shell::Result{3, QStringLiteral("out\n"), QStringLiteral("err\n"), false}));
         }},
        {"killed by a signal reports the signal", sh, script(QStringLiteral("echo before; kill -KILL $$")),
         std::nullopt, 5,
         [](const Shell::Result &r, qint64) {
             // The signal's number is the status as it stands, 9 for SIGKILL, without the 128 a
             // shell would add.
             EXPECT_EQ(r.status, SIGKILL);
             EXPECT_FALSE(r.timedOut);
             EXPECT_EQ(r.stdout, QStringLiteral("before\n"));
         }},
        {"no input reads /dev/null", sh, script(QStringLiteral("cat; echo done")), std::nullopt, 5,
         [](const Shell::Result &r, qint64) { EXPECT_EQ(r.stdout, QStringLiteral("done\n")); }},
        {"empty input ends at once", sh, script(QStringLiteral("cat; echo done")), QString(), 5,
         [](const Shell::Result &r, qint64) { EXPECT_EQ(r.stdout, QStringLiteral("done\n")); }},
        {"invalid UTF-8 is replaced", sh, script(QStringLiteral("printf 'a\\377b'")), std::nullopt, 5,
         [](const Shell::Result &r, qint64) { EXPECT_EQ(r.stdout, QStringLiteral("a\uFFFDb")); }},
        {"runs in its own process group", sh,
         script(QStringLiteral("set -- $(cat /proc/$$/stat); echo $1 $5")), std::nullopt, 5,
         [](const Shell::Result &r, qint64) {
             // The script prints fields 1 and 5 of its /proc stat line, the process id and the
             // process group. Field 2 is the command name, which has no space for sh, so splitting
             // at blanks keeps the numbering.
             const QStringList ids = r.stdout.trimmed().split(QLatin1Char(' '));
             ASSERT_EQ(ids.size(), 2) << r.stdout.toStdString();
             EXPECT_EQ(ids[0], ids[1]);
         }},
        {"1 MB in and 1 MB out on each stream", sh,
         script(QStringLiteral("head -c 1048576 /dev/zero | tr '\\0' e >&2; cat")), megabyteText, 20,
         [&](const Shell::Result &r, qint64) {
             // The script fills the error stream before cat starts to read, while 1 MB of input
             // waits to be written. A runner that served the three streams one after another would
             // stall here until the timeout.
             EXPECT_EQ(r.status, 0);
             EXPECT_EQ(r.stdout.size(), megabyteText.size());
             // A plain comparison inside EXPECT_TRUE keeps a megabyte of text out of the failure
             // message.
             EXPECT_TRUE(r.stdout == megabyteText);
             EXPECT_EQ(r.stderr.size(), 1 << 20);
         }},
        {"a child that never reads 1 MB of input", QStringLiteral("/bin/true"), {}, megabyteText, 5,
         [](const Shell::Result &r, qint64) { EXPECT_EQ(r.status, 0); }},
        {"timeout with a grandchild holding the pipes", sh,
         script(QStringLiteral("echo started; sleep 30 & sleep 30")), std::nullopt, 0.5,
         [](const Shell::Result &r, qint64 msPastTimeout) {
             EXPECT_EQ(r.status, -2);
             EXPECT_TRUE(r.timedOut);
             EXPECT_EQ(r.stdout, QStringLiteral("started\n"));
             EXPECT_EQ(r.stderr, QStringLiteral("\nCommand timed out."));
             // Both sleeps inherit the output pipes. Waiting for the pipes to close would take the
             // full 30 seconds, about 29.5 past the first timeout of 0.5, so a result below 25
             // shows that the run did not wait for them.
             EXPECT_LT(msPastTimeout, 25000) << "the grandchild's sleep ended the run";
             EXPECT_TRUE(hasLine(QStringLiteral("shell command timed out executable=sh")));
         },
         QStringLiteral("started")},
        {"timeout of a child that ignores SIGTERM", sh,
         script(QStringLiteral("trap '' TERM; echo trapped; sleep 30 & while :; do sleep 1; done")), std::nullopt,
         0.3,
         [](const Shell::Result &r, qint64 msPastTimeout) {
             EXPECT_EQ(r.status, -2);
             EXPECT_TRUE(r.timedOut);
             // An ignored signal stays ignored in the programs the shell starts, so SIGTERM ends
             // neither the script nor its sleeps and the whole grace must pass.
             EXPECT_GE(msPastTimeout, 5000); // the SIGTERM grace
             EXPECT_LT(msPastTimeout, 25000) << "only SIGKILL ends this script";
         },
         QStringLiteral("trapped")},
    };

    // Counts the runs that are tried again as well, because each of them leaves its own
    // diagnostics line.
    qsizetype timedOutRuns = 0;
    for (const RunCase &c : cases) {
        SCOPED_TRACE(c.name);
        // A timeout case's script must reach its mark before the timeout,
        // which a loaded machine can delay past any fixed time: a run that
        // did not is tried again with a longer timeout.
        for (double timeout = c.timeout;; timeout *= 4) {
            QElapsedTimer timer;
            timer.start();
            const Shell::Result r = Shell::runBlocking(c.executable, c.arguments, std::nullopt, std::nullopt, c.input,
                                                       timeout);
            // Negative when a command ends before its timeout: 200 ms of a 5 second timeout gives
            // -4800. A 0.5 second timeout that returns after 700 ms gives 200.
            const qint64 msPastTimeout = timer.elapsed() - qint64(timeout * 1000);
            timedOutRuns += r.timedOut ? 1 : 0;
            // A timeout of 0.5 grows to 2, 8, 32 and then 128. From 60 seconds on the result is
            // checked even without the mark, so the loop ends.
            if (!c.readyMark.isEmpty() && !r.stdout.contains(c.readyMark) && timeout < 60)
                continue;
            c.check(r, msPastTimeout);
            break;
        }
    }
    // Only the timeouts leave a diagnostics line.
    EXPECT_EQ(Diagnostics::entries().size(), timedOutRuns)
        << Diagnostics::entries().join(QLatin1Char('\n')).toStdString();
    // The equality above would also hold with no timeout at all, so the two timeout cases are
    // asked for here.
    EXPECT_GE(timedOutRuns, 2);
}

TEST_F(ShellRun, EnvironmentOverlayReplacesAndKeepsTheRest)
{
    qputenv("QUELVAR_SHELL_TEST_INHERITED", "kept");
    // Set to another value in the parent, so the output shows whether the overlay replaced it or
    // lost to it.
    qputenv("GIT_INDEX_FILE", "inherited");
    const Shell::Result r = Shell::runBlocking(
        sh, script(QStringLiteral("printf '%s|%s' \"$GIT_INDEX_FILE\" \"$QUELVAR_SHELL_TEST_INHERITED\"")),
        std::nullopt, Shell::Environment{{QStringLiteral("GIT_INDEX_FILE"), QStringLiteral("/tmp/index")}});
    qunsetenv("GIT_INDEX_FILE");
    qunsetenv("QUELVAR_SHELL_TEST_INHERITED");
    EXPECT_EQ(r.stdout, QStringLiteral("/tmp/index|kept"));
}

// A child starts from the environment taken at start-up, with or without an
// overlay: what the application sets in its own environment later reaches
// no command line.
TEST_F(ShellRun, ChildrenStartFromTheEnvironmentTakenAtStartUp)
{
    qputenv("QUELVAR_SHELL_TEST_INHERITED", "kept");
    ChildEnvironment::capture();
    // Set after the capture, which is the order the test depends on.
    qputenv("QUELVAR_SHELL_TEST_LATER", "the application's own");
    const QStringList printBoth =
        script(QStringLiteral("printf '%s|%s' \"$QUELVAR_SHELL_TEST_INHERITED\" \"$QUELVAR_SHELL_TEST_LATER\""));
    const Shell::Result plain = Shell::runBlocking(sh, printBoth);
    const Shell::Result overlaid = Shell::runBlocking(
        sh, printBoth, std::nullopt, Shell::Environment{{QStringLiteral("GIT_INDEX_FILE"), QStringLiteral("/tmp/index")}});
    // Both runs need the captured copy, so it is dropped only after them, and before the
    // expectations.
    ChildEnvironment::discard();
    qunsetenv("QUELVAR_SHELL_TEST_LATER");
    qunsetenv("QUELVAR_SHELL_TEST_INHERITED");
    // Nothing after the bar means that the later variable was unset in the child.
    EXPECT_EQ(plain.stdout, QStringLiteral("kept|"));
    EXPECT_EQ(overlaid.stdout, QStringLiteral("kept|"));
}

TEST_F(ShellRun, WorkingDirectory)
{
    const Shell::Result r = Shell::runBlocking(QStringLiteral("/bin/pwd"), {}, dir.path());
    // /bin/pwd prints the path with symbolic links resolved, and the temporary folder may lie
    // behind one, hence the canonical path.
    EXPECT_EQ(r.stdout.trimmed(), QFileInfo(dir.path()).canonicalFilePath());

    const QString missing = dir.filePath(QStringLiteral("gone"));
    // A missing working directory is reported like a failed launch, with the folder named in the
    // error text.
    const Shell::Result bad = Shell::runBlocking(QStringLiteral("/bin/pwd"), {}, missing);
    EXPECT_EQ(bad.status, -1);
    EXPECT_TRUE(bad.stderr.contains(missing)) << bad.stderr.toStdString();
    EXPECT_TRUE(bad.stdout.isEmpty());
}

TEST_F(ShellRun, SigpipeIsIgnoredAfterARun)
{
    Shell::runBlocking(QStringLiteral("/bin/true"), {});
    struct sigaction current = {};
    // With a null new action sigaction just reads the current one, so the check itself changes
    // nothing.
    ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &current), 0);
    EXPECT_EQ(current.sa_handler, SIG_IGN);
    // And children still get the default disposition back.
    const Shell::Result r = Shell::runBlocking(sh, script(QStringLiteral("yes | head -c 3")));
    EXPECT_EQ(r.stdout, QStringLiteral("y\ny"));
    // head leaves after three bytes and yes then writes to a closed pipe. Under the default
    // disposition it dies silently; had it inherited the ignored signal, it would print a write
    // error here.
    EXPECT_EQ(r.stderr, QString());
}

TEST_F(ShellRun, AsyncRunKeepsTheEventLoopTurning)
{
    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    // The timer lives on the thread that waits, so it can tick only while the event loop turns
    // during the run.
    ticker.start(10);
    const Shell::Result r = QCoro::waitFor(Shell::run(sh, script(QStringLiteral("sleep 0.3; echo ok"))));
    EXPECT_EQ(r.stdout, QStringLiteral("ok\n"));
    // 300 ms at 10 ms a tick would give about 30; asking for 5 leaves room for a loaded machine.
    EXPECT_GE(ticks, 5);
}

TEST(ShellDetail, FirstNonEmptyTrimmedTextElseTheFallback)
{
    // The first text is blank once trimmed, so the second one is taken, without its surrounding
    // space.
    EXPECT_EQ(Shell::detail({QStringLiteral(" \n"), QStringLiteral("  pushed\n")}, QStringLiteral("f")),
              QStringLiteral("pushed"));
    EXPECT_EQ(Shell::detail({QStringLiteral("error: x\n"), QStringLiteral("out")}, QStringLiteral("f")),
              QStringLiteral("error: x"));
    EXPECT_EQ(Shell::detail({QString(), QStringLiteral("\t")}, QStringLiteral("Push failed.")),
              QStringLiteral("Push failed."));
}
