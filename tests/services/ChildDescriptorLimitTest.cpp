#include "platform/ChildEnvironment.h"
#include "platform/DescriptorLimit.h"
#include "platform/DesktopHandOver.h"
#include "platform/terminal/PseudoTerminal.h"
#include "platform/terminal/TerminalLaunch.h"
#include "services/ProcessLifecycle.h"
#include "services/Shell.h"
#include "support/Wait.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

#include <sys/resource.h>

using namespace quelvar;

namespace {

const QString sh = QStringLiteral("/bin/sh");

QString limitText(rlim_t limit)
{
    return limit == RLIM_INFINITY ? QStringLiteral("unlimited") : QString::number(limit);
}

QString readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readAll()) : QString();
}

// Starts `/bin/sh -c script` one way the application starts programs;
// false when it could not.
struct StartCase {
    const char *name;
    std::function<bool(const QString &script)> start;
};

} // namespace

// Each test runs with the soft limit on open files a desktop session gives
// (lowered to `usersLimit` here) raised as the application raises it at
// start; the process's own limits are put back afterwards.
class ChildDescriptorLimit : public ::testing::Test {
protected:
    static constexpr rlim_t usersLimit = 256;

    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &m_saved), 0);
        if (m_saved.rlim_max != RLIM_INFINITY && m_saved.rlim_max <= usersLimit)
            GTEST_SKIP() << "the hard limit leaves no room for a raise";
        rlimit lowered = m_saved;
        lowered.rlim_cur = usersLimit;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
        m_lowered = true;
        ASSERT_GT(DescriptorLimit::raiseSoftLimit(), long(usersLimit));
    }
    void TearDown() override
    {
        if (m_lowered)
            ::setrlimit(RLIMIT_NOFILE, &m_saved);
    }

    QTemporaryDir dir;

private:
    rlimit m_saved{};
    bool m_lowered = false;
};

// Whatever starts it, a program gets the soft limit the application was
// started with, not the one it raised for itself, and the hard limit as it
// stands.
TEST_F(ChildDescriptorLimit, EveryChildStartsWithTheLimitTheApplicationFound)
{
    const std::vector<StartCase> cases = {
        {"the command runner", [](const QString &script) {
             return Shell::runBlocking(sh, {QStringLiteral("-c"), script}).status == 0;
         }},
        {"a prepared process (the agent's)", [](const QString &script) {
             QProcess process;
             ProcessLifecycle::prepare(process);
             process.start(sh, {QStringLiteral("-c"), script});
             return process.waitForFinished(test::waitCeilingMs) && process.exitCode() == 0;
         }},
        {"the terminal's shell", [](const QString &script) {
             TerminalLaunch launch;
             launch.shell = sh;
             launch.environment = ChildEnvironment::list();
             launch.commandLine = script;
             launch.arguments = {sh, QStringLiteral("-c"), script};
             PseudoTerminal terminal;
             return terminal.start(launch, TerminalSize{}) &&
                    test::waitUntil([&] { return terminal.exitStatus().has_value(); }) &&
                    terminal.exitStatus() == TerminalExit{false, 0};
         }},
        {"a hand-over to the desktop", [](const QString &script) {
             return DesktopHandOver::startDetached(sh, {QStringLiteral("-c"), script});
         }},
    };

    rlimit raised{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &raised), 0);
    const QString expected = limitText(usersLimit) + QLatin1Char('\n') + limitText(raised.rlim_max) + QLatin1Char('\n');
    int index = 0;
    for (const StartCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Written whole under another name first, so a reader never sees half.
        const QString report = dir.filePath(QStringLiteral("limits-%1").arg(index++));
        const QString script = QStringLiteral("{ ulimit -Sn; ulimit -Hn; } > %1.part && mv %1.part %1")
                                   .arg(TerminalLaunch::quoted(report));
        ASSERT_TRUE(c.start(script));
        ASSERT_TRUE(test::waitUntil([&] { return QFile::exists(report); }));
        EXPECT_EQ(readFile(report), expected);
    }
}
