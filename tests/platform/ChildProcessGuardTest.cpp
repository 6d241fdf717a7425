#include "support/FakeAgent.h"
#include "support/LiveTerminal.h"
#include "support/Wait.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QLocalSocket>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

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

    // `options` go to the launcher; `program` is the agent (the fake by
    // default).
    bool start(bool ownSession, const QStringList &options = {}, QStringList program = {})
    {
        QStringList args;
        if (ownSession)
            args << QStringLiteral("--own-session");
        args << options;
        if (program.isEmpty())
            program = {quelvar::test::FakeAgent::executable(), QStringLiteral("exec"), QStringLiteral("--json")};
        args << program;
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(QStringLiteral(QUELVAR_AGENT_LAUNCHER), args);
        return readLauncherPids(process, guard, "agent", agent);
    }

    // Runs a command line through the application's process runner and
    // waits until it is done; its status.
    int run(const QString &commandLine)
    {
        process.write("run " + commandLine.toLocal8Bit() + '\n');
        int status = -100;
        waitUntil([&] {
            while (process.canReadLine()) {
                const QByteArray line = process.readLine().trimmed();
                if (line.startsWith("ran "))
                    status = line.mid(4).toInt();
            }
            return status != -100;
        });
        return status;
    }

    void end(const char *how)
    {
        if (std::strcmp(how, "stop") == 0)
            process.write("stop\n");
        else
            ::kill(static_cast<pid_t>(process.processId()), std::strcmp(how, "quit") == 0 ? SIGTERM : SIGKILL);
    }
};

// An agent that ignores SIGTERM and hangs after starting two children that
// ignore it too: one in a session of its own, one double-forked away.
QByteArray stubbornAgentScenario()
{
    return QByteArrayLiteral(R"({
    "readPromptFirst": false,
    "ignoreSigterm": true,
    "exec": [
        {"spawn": {"ignoreSigterm": true, "session": true}},
        {"spawn": {"ignoreSigterm": true, "doubleFork": true}},
        {"hang": true}
    ]})");
}

// The pids of the fake agent `agent` and of the children its scenario
// spawned, once there are `count` of them; empty when they never came.
QList<long> agentAndChildren(const quelvar::test::FakeAgent &fake, long agent, int count)
{
    QList<long> found;
    waitUntil([&] {
        for (const quelvar::test::FakeAgentRun &run : fake.runs()) {
            if ((agent == 0 || run.pid == agent) && run.children.size() == count) {
                found = {static_cast<long>(run.pid)};
                for (qint64 child : run.children)
                    found << static_cast<long>(child);
                return true;
            }
        }
        return false;
    });
    return found;
}

// Sends one line to the fake server listening on `socket` and returns the
// number it answers; 0 when it does not.
long askServer(const QString &socket, const QByteArray &line)
{
    QLocalSocket client;
    // The socket's file comes before the server listens on it.
    if (!waitUntil([&] {
            client.connectToServer(socket);
            return client.waitForConnected(1000);
        }))
        return 0;
    client.write(line + '\n');
    client.flush();
    while (!client.canReadLine()) {
        if (!client.waitForReadyRead(quelvar::test::waitCeilingMs))
            return 0;
    }
    return client.readLine().trimmed().toLong();
}

// The watcher the process `parent` forked, found by its name.
long watcherOf(long parent)
{
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.readAll();
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 1 && fields[1].toLong() == parent && line.contains("(quelvar-guard)"))
            return entry.toLong();
    }
    return 0;
}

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
// grace has passed. The same when the desktop launched the application,
// which then carries the launcher's note of the process it started.
TEST(ChildProcessGuard, NothingTheAgentStartedOutlivesItsStopOrTheApplication)
{
    enum class End { stop, quit, crash, groupKill };
    const struct {
        const char *name;
        End end;
        bool fromDesktop = false;
    } cases[] = {
        {"the agent is stopped", End::stop},
        {"the application quits", End::quit},
        {"the application is killed", End::crash},
        {"the application kills its own process group", End::groupKill},
        {"the desktop launched the application; the agent is stopped", End::stop, true},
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
        if (c.fromDesktop) {
            // The launcher names the application's pid; any pid but the
            // agent's and its children's stands for it here.
            QProcessEnvironment launched = QProcessEnvironment::systemEnvironment();
            launched.insert(QStringLiteral("GIO_LAUNCHED_DESKTOP_FILE"),
                            QStringLiteral("/usr/share/applications/quelvar.desktop"));
            launched.insert(QStringLiteral("GIO_LAUNCHED_DESKTOP_FILE_PID"), QString::number(::getpid()));
            app.process.setProcessEnvironment(launched);
        }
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

// The user's shared servers outlive whatever ends the agent or the
// application that started them: a terminal multiplexer's server an agent's
// tool started, with a window the user opened in it later (from a client
// without the mark), and a connection master a command line of the
// application's own started. What the agent started for its work still goes
// with it: a dev server in a session of its own, a daemon, and a server
// daemon that also listens on a network port.
TEST(ChildProcessGuard, TheUsersSharedServersOutliveTheAgentAndTheApplication)
{
    const char *ends[] = {"stop", "quit", "crash"};
    for (const char *how : ends) {
        SCOPED_TRACE(how);
        QTemporaryDir sockets;
        const QString multiplexer = sockets.filePath(QStringLiteral("mux"));
        const QString devServer = sockets.filePath(QStringLiteral("dev"));
        const QString master = sockets.filePath(QStringLiteral("master"));
        quelvar::test::FakeAgent fake;
        fake.setScenario(QJsonObject{
            {"readPromptFirst", false},
            {"exec", QJsonArray{QJsonObject{{"spawn", QJsonObject{{"session", true}}}},
                                QJsonObject{{"spawn", QJsonObject{{"doubleFork", true}}}},
                                QJsonObject{{"run", QJsonArray{QStringLiteral(QUELVAR_FAKE_SERVER), multiplexer}}},
                                QJsonObject{{"run", QJsonArray{QStringLiteral(QUELVAR_FAKE_SERVER), devServer,
                                                               QStringLiteral("--tcp")}}},
                                QJsonObject{{"hang", true}}}}});
        AgentApplication app;
        ASSERT_TRUE(app.start(false));
        QList<long> ended = agentAndChildren(fake, app.agent, 2);
        ASSERT_EQ(ended.size(), 3) << "the agent did not start its children";
        ASSERT_TRUE(waitUntil([&] { return QFile::exists(devServer); }));
        ended << askServer(devServer, "pid");
        ASSERT_EQ(app.run(QStringLiteral(QUELVAR_FAKE_SERVER " ") + master), 0);
        const QList<long> kept{askServer(multiplexer, "pid"), askServer(multiplexer, "window"),
                               askServer(master, "pid")};
        for (long pid : ended + kept)
            ASSERT_GT(pid, 0) << describe(ended).toStdString();

        app.end(how);
        EXPECT_TRUE(waitUntil([&] { return std::all_of(ended.begin(), ended.end(), gone); },
                              quelvar::test::fakeEndedWithinMs))
            << "left: " << describe(ended).toStdString();
        if (std::strcmp(how, "stop") == 0)
            app.end("quit"); // and then the application quits
        ASSERT_TRUE(waitUntil([&] { return app.process.state() == QProcess::NotRunning; }));
        ASSERT_TRUE(waitUntil([&] { return gone(app.guard); })) << "the watcher ends";
        for (long pid : kept)
            EXPECT_FALSE(gone(pid)) << describe({pid}).toStdString();
        for (long pid : kept)
            ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
}

// A process of the user's whose environment cannot be read (stuck in the
// kernel with its memory locked, as on a hung FUSE or network mount: here a
// stand-in whose read never answers) holds up neither a stop nor a quit:
// the agent and what it started, all ignoring SIGTERM, are gone shortly
// after the grace.
TEST(ChildProcessGuard, AProcessThatCannotBeReadHoldsUpNoEnd)
{
    const char *ends[] = {"stop", "quit"};
    quelvar::test::FakeAgent fake;
    fake.setScenario(stubbornAgentScenario());
    for (const char *how : ends) {
        SCOPED_TRACE(how);
        QTemporaryDir dir;
        const QString never = dir.filePath(QStringLiteral("never"));
        ASSERT_EQ(::mkfifo(QFile::encodeName(never).constData(), 0600), 0);
        QProcess stuck; // the user's, unrelated to the application
        stuck.start(QStringLiteral("/bin/sleep"), {QStringLiteral("300")});
        ASSERT_TRUE(stuck.waitForStarted(quelvar::test::waitCeilingMs));

        AgentApplication app;
        ASSERT_TRUE(app.start(false, {QStringLiteral("--unreadable"), QString::number(stuck.processId()), never}));
        const QList<long> started = agentAndChildren(fake, app.agent, 2);
        ASSERT_EQ(started.size(), 3);

        QElapsedTimer sinceEnd;
        sinceEnd.start();
        app.end(how);
        // The grace (1.5 s), one bounded read, and room for a loaded machine.
        EXPECT_TRUE(waitUntil([&] { return std::all_of(started.begin(), started.end(), gone); }, 15000))
            << "left: " << describe(started).toStdString();
        std::printf("[ %s ] last process gone %lld ms after the end\n", how, static_cast<long long>(sinceEnd.elapsed()));
        if (std::strcmp(how, "stop") == 0)
            app.end("quit");
        EXPECT_TRUE(waitUntil([&] { return app.process.state() == QProcess::NotRunning; }, 15000))
            << "the quit finishes";
        EXPECT_TRUE(waitUntil([&] { return gone(app.guard); }, 15000)) << "the watcher ends";
        EXPECT_FALSE(gone(stuck.processId())) << "the user's process is left alone";
        stuck.kill();
        stuck.waitForFinished();
    }
}

// An application started under another copy's agent (as the project's own
// tests run by an agent do) and everything it starts go with the outer
// copy's agent: its agent's dev server and daemon, which ignore SIGTERM,
// are not left behind when the outer stop or the outer application's crash
// ends the inner application and its watcher.
TEST(ChildProcessGuard, AnApplicationRunByAnAgentGoesWithEverythingItStarted)
{
    const char *ends[] = {"stop", "crash"};
    quelvar::test::FakeAgent fake;
    fake.setScenario(stubbornAgentScenario());
    for (const char *how : ends) {
        SCOPED_TRACE(how);
        AgentApplication outer;
        ASSERT_TRUE(outer.start(false, {},
                                {QStringLiteral(QUELVAR_AGENT_LAUNCHER), quelvar::test::FakeAgent::executable(),
                                 QStringLiteral("exec"), QStringLiteral("--json")}));
        QList<long> started = agentAndChildren(fake, 0, 2);
        ASSERT_EQ(started.size(), 3);
        long innerWatcher = 0;
        ASSERT_TRUE(waitUntil([&] { return (innerWatcher = watcherOf(outer.agent)) > 0; }));
        started << outer.agent << innerWatcher;

        outer.end(how);
        EXPECT_TRUE(waitUntil([&] { return std::all_of(started.begin(), started.end(), gone); },
                              quelvar::test::fakeEndedWithinMs))
            << "left: " << describe(started).toStdString();
        if (std::strcmp(how, "stop") == 0)
            outer.end("quit");
        ASSERT_TRUE(waitUntil([&] { return outer.process.state() == QProcess::NotRunning; }));
        EXPECT_TRUE(waitUntil([&] { return gone(outer.guard); }));
    }
}

// An agent stopped, its group gone, and its number taken over as the group
// of another process of the user's: when the application ends, the watcher
// leaves that group alone. Needs the right to choose the next process
// number, which the test takes over the system's count.
TEST(ChildProcessGuard, AGroupNumberAnotherProcessTookOverIsLeftAlone)
{
    QFile lastPid(QStringLiteral("/proc/sys/kernel/ns_last_pid"));
    if (!lastPid.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        GTEST_SKIP() << "the next process number cannot be chosen here";
    const char *ends[] = {"quit", "crash"};
    quelvar::test::FakeAgent fake;
    fake.setScenario(QByteArrayLiteral(R"({"readPromptFirst": false, "exec": [{"hang": true}]})"));
    for (const char *how : ends) {
        SCOPED_TRACE(how);
        AgentApplication app;
        ASSERT_TRUE(app.start(true));
        const auto group = static_cast<pid_t>(app.agent);
        app.end("stop");
        // Gone and reaped: the number is free.
        ASSERT_TRUE(waitUntil([&] { return !QFile::exists(QStringLiteral("/proc/%1").arg(group)); }));
        // Process start times count in clock ticks (10 ms): the other group
        // starts some ticks after the stop, as any that reuses a number does.
        QThread::msleep(50);

        pid_t other = -1;
        posix_spawnattr_t ownGroup;
        posix_spawnattr_init(&ownGroup);
        posix_spawnattr_setflags(&ownGroup, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&ownGroup, 0);
        char sleepName[] = "sleep", sleepTime[] = "300";
        char *sleepArgs[] = {sleepName, sleepTime, nullptr};
        for (int attempt = 0; attempt < 500 && other != group; ++attempt) {
            if (other > 0) {
                ::kill(other, SIGKILL);
                ::waitpid(other, nullptr, 0);
            }
            // Spawned at once after the write: other processes take numbers too.
            lastPid.seek(0);
            lastPid.write(QByteArray::number(group - 1));
            if (::posix_spawn(&other, "/bin/sleep", nullptr, &ownGroup, sleepArgs, environ) != 0)
                other = -1;
        }
        posix_spawnattr_destroy(&ownGroup);
        if (other != group) {
            ::kill(other, SIGKILL);
            ::waitpid(other, nullptr, 0);
            GTEST_SKIP() << "the number was taken by something else: " << group << " " << other;
        }
        ASSERT_TRUE(waitUntil([&] { return ::getpgid(other) == other; }));

        app.end(how);
        ASSERT_TRUE(waitUntil([&] { return app.process.state() == QProcess::NotRunning; }));
        ASSERT_TRUE(waitUntil([&] { return gone(app.guard); }));
        EXPECT_FALSE(gone(other)) << "the group that took the number over was signalled";
        ::kill(other, SIGKILL);
        int status = 0;
        ::waitpid(other, &status, 0);
        EXPECT_EQ(WTERMSIG(status), SIGKILL) << "the group that took the number over was signalled";
    }
}
