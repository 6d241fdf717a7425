#include "support/FakeAgent.h"
#include "support/LiveTerminal.h"
#include "support/Wait.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>

using quelvar::test::processesOfSession;
using quelvar::test::waitUntil;

namespace {

bool gone(long pid)
{
    return !quelvar::test::processAlive(pid);
}

QString describe(const QList<long> &pids)
{
    QStringList out;
    for (long pid : pids) {
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
        cmdline.open(QIODevice::ReadOnly);
        out << QStringLiteral("%1 (%2)").arg(pid).arg(QString::fromLocal8Bit(cmdline.readAll().replace('\0', ' ')));
    }
    return out.join(QStringLiteral(", "));
}

long pidFromFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toLong() : 0;
}

// Reads the launcher's "guard PID" and "<key> PID" lines until both came.
bool readLauncherPids(QProcess &process, long &guard, const QByteArray &key, long &child)
{
    if (!process.waitForStarted(quelvar::test::waitCeilingMs))
        return false;
    const QByteArray prefix = key + ' ';
    return waitUntil(
        [&] {
            while (process.canReadLine()) {
                const QByteArray line = process.readLine().trimmed();
                if (line.startsWith("guard "))
                    guard = line.mid(6).toLong();
                else if (line.startsWith(prefix))
                    child = line.mid(prefix.size()).toLong();
            }
            return guard >= 0 && child > 0;
        },
        quelvar::test::waitCeilingMs);
}

// The stand-in application (tests/fakes/agent_launcher.cpp) running a
// terminal shell in a scratch home.
struct TerminalApplication {
    QTemporaryDir home;
    QProcess process;
    long guard = -1;
    long shell = 0;

    bool start(bool guarded)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), home.path());
        env.insert(QStringLiteral("SHELL"), QStringLiteral("/bin/bash"));
        env.insert(QStringLiteral("HISTFILE"), QStringLiteral("/dev/null"));
        env.remove(QStringLiteral("PROMPT_COMMAND"));
        process.setProcessEnvironment(env);
        QStringList args;
        if (!guarded)
            args << QStringLiteral("--unguarded");
        args << QStringLiteral("--terminal") << home.path();
        process.start(QStringLiteral(QUELVAR_AGENT_LAUNCHER), args);
        return readLauncherPids(process, guard, "terminal", shell);
    }
    QString file(const char *name) const { return home.filePath(QLatin1String(name)); }
};

// The stand-in application running the fake agent as the engines do, with
// the launcher's command channel (stop, kill-group) on its input.
struct AgentApplication {
    QProcess process;
    long guard = -1;
    long agent = 0;

    bool start(bool ownSession)
    {
        QStringList args;
        if (ownSession)
            args << QStringLiteral("--own-session");
        args << quelvar::test::FakeAgent::executable() << QStringLiteral("exec") << QStringLiteral("--json");
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(QStringLiteral(QUELVAR_AGENT_LAUNCHER), args);
        return readLauncherPids(process, guard, "agent", agent);
    }
};

} // namespace

// Background jobs of the terminal's shell, each in a process group of its
// own, go with the application whether it quits or is killed: the ones that
// take the hang-up and the one that catches it and keeps running. Jobs the
// user detached (nohup, setsid) stay.
TEST(ChildProcessGuard, TerminalJobsDoNotOutliveTheApplication)
{
    const struct {
        const char *name;
        bool guarded;
        int signal;
    } cases[] = {
        {"quit, without the watcher", false, SIGTERM},
        {"killed", true, SIGKILL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TerminalApplication app;
        ASSERT_TRUE(app.start(c.guarded)) << app.process.readAllStandardError().toStdString();
        EXPECT_EQ(app.guard > 0, c.guarded);
        app.process.write("sleep 401 &\n"
                          "sh -c 'trap : HUP; echo $$ > caught; while :; do sleep 0.2; done' &\n"
                          "nohup sh -c 'echo $$ > nohup; exec sleep 402' >/dev/null 2>&1 &\n"
                          "setsid sh -c 'echo $$ > setsid; exec sleep 403' &\n");
        long caught = 0, nohup = 0, setsid = 0;
        ASSERT_TRUE(waitUntil(
            [&] {
                caught = pidFromFile(app.file("caught"));
                nohup = pidFromFile(app.file("nohup"));
                setsid = pidFromFile(app.file("setsid"));
                return caught > 0 && nohup > 0 && setsid > 0;
            },
            quelvar::test::waitCeilingMs));
        QList<long> ended = processesOfSession(app.shell);
        ended.removeAll(nohup);
        ASSERT_GE(ended.size(), 3) << describe(ended).toStdString();

        ::kill(static_cast<pid_t>(app.process.processId()), c.signal);
        ASSERT_TRUE(app.process.waitForFinished(quelvar::test::waitCeilingMs));
        EXPECT_TRUE(
            waitUntil([&] { return std::all_of(ended.begin(), ended.end(), gone); }, quelvar::test::waitCeilingMs))
            << "left: " << describe(processesOfSession(app.shell)).toStdString();
        EXPECT_FALSE(gone(nohup));
        EXPECT_FALSE(gone(setsid));
        if (c.guarded) {
            EXPECT_TRUE(waitUntil([&] { return gone(app.guard); }, quelvar::test::waitCeilingMs))
                << "the watcher ends too";
        }
        ::kill(static_cast<pid_t>(nohup), SIGKILL);
        ::kill(static_cast<pid_t>(setsid), SIGKILL);
    }
}

// The agent starts a child in its group, one in a session of its own and a
// daemon (double fork, orphaned), and all of them, the agent included,
// ignore SIGTERM. Whether the agent is stopped, the application quits, is
// killed, or its whole process group is killed (which takes the application
// and, were it still in that group, the watcher), nothing is left once the
// grace has passed.
TEST(ChildProcessGuard, NothingTheAgentStartedOutlivesItsStopOrTheApplication)
{
    enum class End { stop, quit, crash, groupKill };
    const struct {
        const char *name;
        End end;
    } cases[] = {
        {"the agent is stopped", End::stop},
        {"the application quits", End::quit},
        {"the application is killed", End::crash},
        {"the application kills its own process group", End::groupKill},
    };
    quelvar::test::FakeAgent fake;
    fake.setScenario(QByteArrayLiteral(R"({
        "readPromptFirst": false,
        "ignoreSigterm": true,
        "exec": [
            {"spawn": {"ignoreSigterm": true}},
            {"spawn": {"ignoreSigterm": true, "session": true}},
            {"spawn": {"ignoreSigterm": true, "doubleFork": true}},
            {"hang": true}
        ]})"));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        AgentApplication app;
        // The group kill must reach nothing of the test's: that application
        // leads a session and a group of its own.
        ASSERT_TRUE(app.start(c.end == End::groupKill));
        ASSERT_GT(app.guard, 0);
        QList<long> started{app.agent};
        ASSERT_TRUE(waitUntil([&] {
            for (const quelvar::test::FakeAgentRun &run : fake.runs()) {
                if (run.pid == app.agent && run.children.size() == 3) {
                    started = {app.agent};
                    for (qint64 child : run.children)
                        started << static_cast<long>(child);
                    return true;
                }
            }
            return false;
        })) << app.process.readAllStandardOutput().toStdString();
        if (c.end == End::groupKill) {
            ASSERT_NE(::getpgid(static_cast<pid_t>(app.process.processId())), ::getpgrp());
        }

        QElapsedTimer sinceEnd;
        sinceEnd.start();
        switch (c.end) {
        case End::stop:
            app.process.write("stop\n");
            break;
        case End::quit:
            ::kill(static_cast<pid_t>(app.process.processId()), SIGTERM);
            break;
        case End::crash:
            ::kill(static_cast<pid_t>(app.process.processId()), SIGKILL);
            break;
        case End::groupKill:
            app.process.write("kill-group\n");
            break;
        }
        EXPECT_TRUE(waitUntil([&] { return std::all_of(started.begin(), started.end(), gone); },
                              quelvar::test::fakeEndedWithinMs))
            << "left: " << describe(started).toStdString();
        const qint64 ms = sinceEnd.elapsed();
        std::printf("[ %s ] last process gone %lld ms after the end\n", c.name, static_cast<long long>(ms));
        if (c.end == End::stop) {
            EXPECT_FALSE(gone(app.process.processId())) << "only the agent was stopped";
            ::kill(static_cast<pid_t>(app.process.processId()), SIGTERM);
        }
        ASSERT_TRUE(waitUntil([&] { return app.process.state() == QProcess::NotRunning; }));
        EXPECT_TRUE(waitUntil([&] { return gone(app.guard); })) << "the watcher ends too";
    }
}
