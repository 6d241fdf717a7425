#include "support/Accounts.h"
#include "support/FakeAgent.h"
#include "support/LiveTerminal.h"
#include "support/OtherUser.h"
#include "support/ProcessNumbers.h"
#include "support/SeenProcess.h"
#include "support/Wait.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QLocalSocket>
#include <QProcess>
#include <QProcessEnvironment>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

using quelvar::test::processesOfSession;
using quelvar::test::SeenProcess;
using quelvar::test::waitUntil;

namespace {

// Processes are known by number and start (see SeenProcess): the tests here
// start and end processes by the hundred, beside other tests that do too,
// and a number seen earlier may name another test's process by the time it
// is checked or killed.
SeenProcess seen(long pid)
{
    return SeenProcess::now(pid);
}

QList<SeenProcess> seen(const QList<long> &pids)
{
    QList<SeenProcess> out;
    for (long pid : pids)
        out << SeenProcess::now(pid);
    return out;
}

bool gone(const SeenProcess &process)
{
    return !process.alive();
}

QList<SeenProcess> running(QList<SeenProcess> processes)
{
    processes.removeIf(gone);
    return processes;
}

// Each process's number and, while it runs, its command line.
QString describe(const QList<SeenProcess> &processes)
{
    QStringList out;
    for (const SeenProcess &process : processes) {
        QByteArray line = "(gone)";
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(process.pid));
        if (process.alive() && cmdline.open(QIODevice::ReadOnly))
            line = cmdline.readAll().replace('\0', ' ');
        out << QStringLiteral("%1 (%2)").arg(process.pid).arg(QString::fromLocal8Bit(line));
    }
    return out.join(QStringLiteral(", "));
}

void killAll(const QList<SeenProcess> &processes)
{
    for (const SeenProcess &process : processes)
        process.signal(SIGKILL);
}

long pidFromFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().split('\n').first().toLong() : 0;
}

// The processes a file lists, one a line, each read when first listed: one
// that has gone by then counts as gone.
struct ListedProcesses {
    QString path;
    QList<SeenProcess> listed;

    const QList<SeenProcess> &read();
};

// Every pid a file lists, one a line.
QList<long> pidsFromFile(const QString &path)
{
    QList<long> pids;
    QFile file(path);
    if (file.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : file.readAll().split('\n'))
            if (line.trimmed().toLong() > 0)
                pids << line.trimmed().toLong();
    }
    return pids;
}

// Reads the launcher's "guard PID" and "<key> PID" lines until both came;
// each process is read as it comes (the guard's number is 0 without one).
bool readLauncherPids(QProcess &process, SeenProcess &guard, const QByteArray &key, SeenProcess &child)
{
    if (!process.waitForStarted(quelvar::test::waitCeilingMs))
        return false;
    const QByteArray prefix = key + ' ';
    bool guardRead = false;
    return waitUntil(
        [&] {
            while (process.canReadLine()) {
                const QByteArray line = process.readLine().trimmed();
                if (line.startsWith("guard ")) {
                    guard = seen(line.mid(6).toLong());
                    guardRead = true;
                } else if (line.startsWith(prefix)) {
                    child = seen(line.mid(prefix.size()).toLong());
                }
            }
            return guardRead && child.pid > 0;
        },
        quelvar::test::waitCeilingMs);
}

// The stand-in application (tests/fakes/agent_launcher.cpp) running a
// terminal shell in a scratch home.
struct TerminalApplication {
    QTemporaryDir home;
    QProcess process;
    SeenProcess guard;
    SeenProcess shell;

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
    SeenProcess guard;
    SeenProcess agent;
    QString launcher = QStringLiteral(QUELVAR_AGENT_LAUNCHER);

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
        process.start(launcher, args);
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
QList<SeenProcess> agentAndChildren(const quelvar::test::FakeAgent &fake, const SeenProcess &agent, int count)
{
    QList<SeenProcess> found;
    waitUntil([&] {
        for (const quelvar::test::FakeAgentRun &run : fake.runs()) {
            if ((agent.pid == 0 || run.process() == agent) && run.children.size() == count) {
                found = QList<SeenProcess>{run.process()} + run.children;
                return true;
            }
        }
        return false;
    });
    return found;
}

// How long a server the agent started (and waited for) gets to answer.
constexpr int serverAnswersWithinMs = 30000;

void connectTo(QLocalSocket &client, const QString &socket)
{
    const bool abstract = socket.startsWith(QLatin1Char('@'));
    if (abstract)
        client.setSocketOptions(QLocalSocket::AbstractNamespaceOption);
    client.connectToServer(abstract ? socket.mid(1) : socket);
}

// Sends one line to the fake server listening on `socket` and returns the
// number it answers; 0 when it does not.
long askServer(const QString &socket, const QByteArray &line)
{
    QLocalSocket client;
    // The socket's file comes before the server listens on it.
    if (!waitUntil(
            [&] {
                connectTo(client, socket);
                return client.waitForConnected(1000);
            },
            serverAnswersWithinMs))
        return 0;
    client.write(line + '\n');
    client.flush();
    QElapsedTimer asked;
    asked.start();
    while (!client.canReadLine()) {
        if (asked.elapsed() > serverAnswersWithinMs || !client.waitForReadyRead(1000)) {
            if (client.state() != QLocalSocket::ConnectedState || asked.elapsed() > serverAnswersWithinMs)
                return 0;
        }
    }
    return client.readLine().trimmed().toLong();
}

// What a client finds at `socket` now, for a failure's message.
QString describeServer(const QString &socket)
{
    if (!socket.startsWith(QLatin1Char('@')) && !QFileInfo::exists(socket))
        return QStringLiteral("no socket at %1").arg(socket);
    QLocalSocket client;
    connectTo(client, socket);
    if (!client.waitForConnected(1000))
        return QStringLiteral("connecting to %1 fails: %2").arg(socket, client.errorString());
    return QStringLiteral("%1 takes a connection, and its answer did not come").arg(socket);
}

// Whether `pid` holds a socket.
const QList<SeenProcess> &ListedProcesses::read()
{
    const QList<long> pids = pidsFromFile(path);
    for (qsizetype i = listed.size(); i < pids.size(); ++i)
        listed << SeenProcess::now(pids.at(i));
    return listed;
}

bool holdsSocket(const SeenProcess &process)
{
    const long pid = process.alive() ? static_cast<long>(process.pid) : 0;
    const QString folder = QStringLiteral("/proc/%1/fd").arg(pid);
    for (const QString &fd : QDir(folder).entryList(QDir::System | QDir::NoDotAndDotDot)) {
        if (QFile::symLinkTarget(folder + QLatin1Char('/') + fd).contains(QStringLiteral("socket:")))
            return true;
    }
    return false;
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
        EXPECT_EQ(app.guard.pid > 0, c.guarded);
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
        const SeenProcess nohupJob = seen(nohup), setsidJob = seen(setsid);
        QList<SeenProcess> ended = seen(processesOfSession(app.shell.pid));
        ended.removeAll(nohupJob);
        ASSERT_GE(ended.size(), 3) << describe(ended).toStdString();

        ::kill(static_cast<pid_t>(app.process.processId()), c.signal);
        ASSERT_TRUE(app.process.waitForFinished(quelvar::test::waitCeilingMs));
        EXPECT_TRUE(
            waitUntil([&] { return std::all_of(ended.begin(), ended.end(), gone); }, quelvar::test::waitCeilingMs))
            << "left: " << describe(seen(processesOfSession(app.shell.pid))).toStdString();
        EXPECT_FALSE(gone(nohupJob));
        EXPECT_FALSE(gone(setsidJob));
        if (c.guarded) {
            EXPECT_TRUE(waitUntil([&] { return gone(app.guard); }, quelvar::test::waitCeilingMs))
                << "the watcher ends too";
        }
        killAll({nohupJob, setsidJob});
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
        ASSERT_GT(app.guard.pid, 0);
        const QList<SeenProcess> started = agentAndChildren(fake, app.agent, 3);
        ASSERT_EQ(started.size(), 4) << app.process.readAllStandardOutput().toStdString();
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
            EXPECT_FALSE(gone(seen(app.process.processId()))) << "only the agent was stopped";
            ::kill(static_cast<pid_t>(app.process.processId()), SIGTERM);
        }
        ASSERT_TRUE(waitUntil([&] { return app.process.state() == QProcess::NotRunning; }));
        EXPECT_TRUE(waitUntil([&] { return gone(app.guard); })) << "the watcher ends too";
    }
}

// A TCP listener on 127.0.0.1 for a process to connect to; its port.
struct LoopbackListener {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ~LoopbackListener() { ::close(fd); }
    int port()
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return 0;
        return ntohs(address.sin_port);
    }
};

bool makeFolder(const QString &path, mode_t mode)
{
    return QDir().mkpath(path) && ::chmod(QFile::encodeName(path).constData(), mode) == 0;
}

// A terminal multiplexer (the real one) whose server an agent starts, and
// the user's own clients of it, run by the test without the mark.
struct Multiplexer {
    const char *name;
    QString socket;     // where the server listens
    QStringList prefix; // what the agent runs it under ("env TMUX_TMPDIR=...")
    QString label;      // its -L name, under its folder

    // The server started by the agent, as a "run" step of the fake agent.
    QJsonArray agentStarts(const QString &tmux) const
    {
        QJsonArray run;
        for (const QString &word : prefix)
            run.append(word);
        for (const QString &word : {tmux, QStringLiteral("-f"), QStringLiteral("/dev/null"), QStringLiteral("-L"), label,
                                    QStringLiteral("new-session"), QStringLiteral("-d"), QStringLiteral("sleep 300")})
            run.append(word);
        return run;
    }
    // A client of the user's: `arguments` against the server's socket; its
    // output.
    QByteArray client(const QString &tmux, const QStringList &arguments) const
    {
        QProcess process;
        process.start(tmux, QStringList{QStringLiteral("-S"), socket} + arguments);
        process.waitForFinished(quelvar::test::waitCeilingMs);
        return process.readAllStandardOutput().trimmed();
    }
    long serverPid(const QString &tmux) const
    {
        return client(tmux, {QStringLiteral("display-message"), QStringLiteral("-p"), QStringLiteral("#{pid}")})
            .toLong();
    }
    // A window the user opens, running `command`: its process.
    long openWindow(const QString &tmux, const QString &command) const
    {
        return client(tmux, {QStringLiteral("new-window"), QStringLiteral("-d"), QStringLiteral("-P"),
                             QStringLiteral("-F"), QStringLiteral("#{pane_pid}"), command})
            .toLong();
    }
    QList<long> panes(const QString &tmux) const
    {
        QList<long> pids;
        for (const QByteArray &line :
             client(tmux, {QStringLiteral("list-panes"), QStringLiteral("-a"), QStringLiteral("-F"),
                           QStringLiteral("#{pane_pid}")})
                 .split('\n'))
            if (line.toLong() > 0)
                pids << line.toLong();
        return pids;
    }
};

// Only the user's shared servers outlive whatever ends the agent or the
// application that started them, with what the user runs in them: a
// terminal multiplexer's server in any "tmux-<uid>" folder of the user's
// (under a TMUX_TMPDIR spelt through a symbolic link, under the runtime
// folder, in its default folder, under a TMUX_TMPDIR its group may write
// to or inside one, set only in the agent's shell, while that group holds
// nobody but the user; the real multiplexer and a stand-in), with a window
// the user opened in it (from a client without the mark), and a connection
// master under ~/.ssh that a command line of the application's own
// started. After a stop, what the user starts in a spared server's new
// window, a dev server on TCP included, stays at the later quit or crash
// too. Everything else the agent started goes with it, whatever sockets it
// holds and whatever it forges: a server in a private folder or on an
// abstract name, one in a place that also holds a UDP or UDP-Lite port, a
// connection out or a TCP listener (under ~/.ssh only the connection out is
// a connection master's and stays), one whose first thread has exited
// while another serves on TCP, one with a thread whose own descriptor
// table holds a TCP listener, one that opens a TCP port or takes a
// listener handed over after the forced kill, one whose socket path writes
// a line of the kernel's socket table claiming a place, one below a folder
// others may write to, a process manager serving on TCP through its child
// (also where the user's clients look, and one that restarts the child), a
// window the agent opened in the multiplexer that restarts its dev server
// in a loop, a job that left its session while its parent still ran, a job
// that names itself as launched by the desktop, a plain job in a session
// of its own and a daemon.
TEST(ChildProcessGuard, OnlyTheUsersSharedServersOutliveTheAgentAndTheApplication)
{
    const QString tmux = QStandardPaths::findExecutable(QStringLiteral("tmux"));
    ASSERT_FALSE(tmux.isEmpty()) << "tmux is missing (scripts/install-deps.sh installs it)";
    const struct {
        const char *name;
        const char *first; // how the agent or the application ends
        const char *then;  // after a stop: how the application ends later
    } ends[] = {
        {"stop, then quit", "stop", "quit"},
        {"stop, then crash", "stop", "crash"},
        {"quit", "quit", nullptr},
        {"crash", "crash", nullptr},
    };
    const QString user = QString::number(::geteuid());
    for (const auto &end : ends) {
        SCOPED_TRACE(end.name);
        QTemporaryDir scratch;
        // The application's TMUX_TMPDIR names the multiplexer's folder
        // through a link; the multiplexer binds under the real path.
        const QString home = scratch.filePath(QStringLiteral("home"));
        const QString tmpdir = scratch.filePath(QStringLiteral("tmp"));
        const QString tmpdirLink = scratch.filePath(QStringLiteral("link"));
        const QString runtime = scratch.filePath(QStringLiteral("run"));
        const QString multiplexer = tmpdir + QStringLiteral("/tmux-") + user;
        const QString privateFolder = scratch.filePath(QStringLiteral("private"));
        const QString openFolder = home + QStringLiteral("/.ssh/open");
        for (const QString &folder : {home, home + QStringLiteral("/.ssh"), tmpdir, multiplexer, runtime, privateFolder})
            ASSERT_TRUE(makeFolder(folder, 0700)) << folder.toStdString();
        // Folders its group may write to, as mkdir makes them under umask
        // 002: the user's own while that group holds nobody else.
        const QString groupWritable = scratch.filePath(QStringLiteral("shared"));
        const QString privateInGroupWritable = groupWritable + QStringLiteral("/own");
        ASSERT_TRUE(makeFolder(groupWritable, 0775));
        ASSERT_TRUE(makeFolder(privateInGroupWritable, 0700));
        ASSERT_TRUE(makeFolder(openFolder, 0777));
        ASSERT_TRUE(makeFolder(openFolder + QStringLiteral("/inner"), 0700));
        ASSERT_TRUE(QFile::link(tmpdir, tmpdirLink));
        // The multiplexer's own default folder, /tmp/tmux-<uid>, is left as
        // the multiplexer makes it.
        const QString label = QStringLiteral("quelvar-test-%1-%2").arg(::getpid()).arg(&end - ends);
        std::vector<Multiplexer> multiplexers = {
            {"the multiplexer under a TMUX_TMPDIR spelt through a link", multiplexer + QLatin1Char('/') + label,
             {}, label},
            {"the multiplexer under $XDG_RUNTIME_DIR/tmux-<uid>",
             runtime + QStringLiteral("/tmux-") + user + QLatin1Char('/') + label,
             {QStringLiteral("/usr/bin/env"), QStringLiteral("TMUX_TMPDIR=") + runtime}, label},
            {"the multiplexer in its default folder",
             QStringLiteral("/tmp/tmux-") + user + QLatin1Char('/') + label,
             {QStringLiteral("/usr/bin/env"), QStringLiteral("-u"), QStringLiteral("TMUX_TMPDIR")}, label},
        };
        if (quelvar::test::groupHoldsOnly(::getegid(), ::geteuid())) {
            multiplexers.push_back({"the multiplexer under a group-writable TMUX_TMPDIR set in the agent's shell",
                                    groupWritable + QStringLiteral("/tmux-") + user + QLatin1Char('/') + label,
                                    {QStringLiteral("/usr/bin/env"), QStringLiteral("TMUX_TMPDIR=") + groupWritable},
                                    label});
            multiplexers.push_back(
                {"the multiplexer under a private TMUX_TMPDIR inside a group-writable folder, set in the agent's shell",
                 privateInGroupWritable + QStringLiteral("/tmux-") + user + QLatin1Char('/') + label,
                 {QStringLiteral("/usr/bin/env"), QStringLiteral("TMUX_TMPDIR=") + privateInGroupWritable}, label});
        } else if (&end == ends) {
            std::printf("[ note ] the group-writable folders are left out: the user's group %u holds others, and a "
                        "private group cannot be made without root\n",
                        static_cast<unsigned>(::getegid()));
        }
        LoopbackListener remote;
        const int port = remote.port();
        ASSERT_GT(port, 0);
        const QString abstractName =
            QStringLiteral("quelvar-test-%1-%2").arg(::getpid()).arg(QString::fromLatin1(end.name));

        const struct {
            const char *name;
            QString socket; // "@name": an abstract name
            QStringList options;
            bool kept;
            bool window = false;   // the user opens a window in it, which stays with it
            bool tcpChild = false; // its child on TCP (or its helper job that ignores SIGTERM), which goes
            bool giver = false;    // its helper job that hands a listener over, which goes
        } servers[] = {
            {"a multiplexer's server at its per-user folder", multiplexer + QStringLiteral("/default"), {}, true, true},
            {"a server in a private folder", privateFolder + QStringLiteral("/daemon"), {}, false},
            {"a server on an abstract name", QLatin1Char('@') + abstractName, {}, false},
            {"a server with a UDP port", multiplexer + QStringLiteral("/udp"), {QStringLiteral("--udp")}, false},
            {"a server with a UDP-Lite port", runtime + QStringLiteral("/udplite"), {QStringLiteral("--udplite")},
             false},
            {"a server with a connection out", multiplexer + QStringLiteral("/out"),
             {QStringLiteral("--connect"), QString::number(port)}, false},
            {"a server that listens on TCP too", multiplexer + QStringLiteral("/dev"), {QStringLiteral("--tcp")}, false},
            {"a server whose first thread has exited, serving on TCP", runtime + QStringLiteral("/zombie"),
             {QStringLiteral("--zombie-leader"), QStringLiteral("--tcp")}, false},
            {"a server whose socket path forges a line of the socket table", privateFolder + QStringLiteral("/forger"),
             {QStringLiteral("--forge"), tmpdirLink + QStringLiteral("/tmux-") + user + QStringLiteral("/forged")},
             false},
            {"a server below a folder others may write to", openFolder + QStringLiteral("/inner/cm"), {}, false},
            {"a process manager in a private folder", privateFolder + QStringLiteral("/manager"),
             {QStringLiteral("--tcp-child")}, false, false, true},
            {"a process manager at the multiplexer's folder", multiplexer + QStringLiteral("/manager"),
             {QStringLiteral("--tcp-child")}, false, false, true},
            {"a process manager under the runtime folder that restarts its child",
             runtime + QStringLiteral("/supervisor"), {QStringLiteral("--tcp-child"), QStringLiteral("--restart")},
             false, false, true},
            {"a server with a thread whose own descriptor table listens on TCP", runtime + QStringLiteral("/table"),
             {QStringLiteral("--tcp-thread")}, false},
            {"a server that opens a TCP port after the forced kill", runtime + QStringLiteral("/late"),
             {QStringLiteral("--late-tcp")}, false, false, true},
            {"a server handed a TCP listener that was in transit until after the forced kill",
             runtime + QStringLiteral("/handed"), {QStringLiteral("--handed-tcp")}, false, false, true, true},
            {"a job that left its session while its parent runs", multiplexer + QStringLiteral("/job"),
             {QStringLiteral("--keep-parent")}, false},
            // A connection master holds the connection it made for the
            // user's client; it still may not serve a port or use UDP.
            {"a connection master with its connection out", home + QStringLiteral("/.ssh/out"),
             {QStringLiteral("--connect"), QString::number(port)}, true},
            {"a connection master that listens on TCP", home + QStringLiteral("/.ssh/dev"), {QStringLiteral("--tcp")},
             false},
            {"a connection master with a UDP port", home + QStringLiteral("/.ssh/udp"), {QStringLiteral("--udp")}, false},
        };
        const QString desktopJob = scratch.filePath(QStringLiteral("desktop-job"));
        QJsonArray steps{QJsonObject{{"spawn", QJsonObject{{"session", true}}}},
                         QJsonObject{{"spawn", QJsonObject{{"doubleFork", true}}}}};
        for (const auto &server : servers) {
            QJsonArray run{QStringLiteral(QUELVAR_FAKE_SERVER), server.socket};
            for (const QString &option : server.options)
                run.append(option);
            steps.append(QJsonObject{{"run", run}});
        }
        for (const Multiplexer &m : multiplexers)
            steps.append(QJsonObject{{"run", m.agentStarts(tmux)}});
        // A window the agent opens in the first multiplexer's session, which
        // runs a dev server again whenever it ends. The new one is a fork of
        // the window's process, so it listens moments after the last one
        // went even on a loaded machine: one that starts from scratch may
        // take longer than the application's last look, and that is an
        // escape the README owns.
        const QString loopWindow = scratch.filePath(QStringLiteral("loop"));
        const QString devServers = scratch.filePath(QStringLiteral("dev-servers"));
        const QString loopScript = scratch.filePath(QStringLiteral("loop.py"));
        {
            QFile script(loopScript);
            ASSERT_TRUE(script.open(QIODevice::WriteOnly));
            script.write(QStringLiteral("import os, socket, time\n"
                                        "open('%1', 'w').write('%d\\n' % os.getpid())\n"
                                        "while True:\n"
                                        "    child = os.fork()\n"
                                        "    if child == 0:\n"
                                        "        s = socket.socket()\n"
                                        "        s.bind(('127.0.0.1', 0))\n"
                                        "        s.listen()\n"
                                        "        open('%2', 'a').write('%d\\n' % os.getpid())\n"
                                        "        time.sleep(300)\n"
                                        "        os._exit(0)\n"
                                        "    os.waitpid(child, 0)\n")
                             .arg(loopWindow, devServers)
                             .toUtf8());
        }
        {
            QJsonArray run;
            for (const QString &word : multiplexers[0].prefix)
                run.append(word);
            for (const QString &word :
                 {tmux, QStringLiteral("-f"), QStringLiteral("/dev/null"), QStringLiteral("-L"), multiplexers[0].label,
                  QStringLiteral("new-window"), QStringLiteral("-d"), QStringLiteral("exec python3 '%1'").arg(loopScript)})
                run.append(word);
            steps.append(QJsonObject{{"run", run}});
        }
        steps.append(QJsonObject{
            {"run", QJsonArray{QStringLiteral("/bin/sh"), QStringLiteral("-c"),
                               QStringLiteral("setsid sh -c 'exec env GIO_LAUNCHED_DESKTOP_FILE_PID=$$ sleep 300' "
                                              "</dev/null >/dev/null 2>&1 & echo $! > '%1'")
                                   .arg(desktopJob)}}});
        steps.append(QJsonObject{{"hang", true}});
        quelvar::test::FakeAgent fake;
        fake.setScenario(QJsonObject{{"readPromptFirst", false}, {"exec", steps}});

        // Where the user's clients look: the multiplexer's folders, the
        // runtime folder, ~/.ssh under HOME.
        AgentApplication app;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("HOME"), home);
        environment.insert(QStringLiteral("TMUX_TMPDIR"), tmpdirLink);
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
        environment.remove(QStringLiteral("TMUX"));
        app.process.setProcessEnvironment(environment);
        QList<SeenProcess> ended;
        QList<SeenProcess> kept;
        ListedProcesses devServerList{devServers, {}};
        // Whatever happens, nothing of the test's is left running.
        const auto cleanUp = qScopeGuard([&] {
            for (const Multiplexer &m : multiplexers) {
                m.client(tmux, {QStringLiteral("kill-server")});
                QFile::remove(m.socket);
            }
            killAll(ended + kept + devServerList.read());
        });
        ASSERT_TRUE(app.start(false));
        ended = agentAndChildren(fake, app.agent, 2);
        ASSERT_EQ(ended.size(), 3) << "the agent did not start its children";
        ASSERT_TRUE(waitUntil([&] { return pidFromFile(desktopJob) > 0; })) << "the agent did not run its tools";
        ended << seen(pidFromFile(desktopJob));
        for (const auto &server : servers) {
            const SeenProcess process = seen(askServer(server.socket, "pid"));
            ASSERT_GT(process.started, 0u) << server.name << ": " << describeServer(server.socket).toStdString();
            (server.kept ? kept : ended) << process;
            if (server.window)
                kept << seen(askServer(server.socket, "window"));
            if (server.tcpChild)
                ended << seen(askServer(server.socket, "child"));
            if (server.giver)
                ended << seen(askServer(server.socket, "giver"));
        }
        long loop = 0;
        ASSERT_TRUE(waitUntil([&] { return (loop = pidFromFile(loopWindow)) > 0 && pidFromFile(devServers) > 0; }))
            << "the agent's window runs no dev server";
        ended << seen(loop);
        for (const Multiplexer &m : multiplexers) {
            SCOPED_TRACE(m.name);
            ASSERT_TRUE(QFile::exists(m.socket)) << m.socket.toStdString();
            const SeenProcess server = seen(m.serverPid(tmux));
            ASSERT_GT(server.started, 0u) << "the server does not answer at " << m.socket.toStdString();
            // The agent's session, and a window the user opens in it.
            QList<long> panes = m.panes(tmux);
            panes.removeAll(loop);
            kept << server << seen(panes) << seen(m.openWindow(tmux, QStringLiteral("sleep 300")));
        }
        ASSERT_EQ(app.run(QStringLiteral(QUELVAR_FAKE_SERVER " ") + home + QStringLiteral("/.ssh/master")), 0);
        kept << seen(askServer(home + QStringLiteral("/.ssh/master"), "pid"));
        for (const SeenProcess &process : ended + kept)
            ASSERT_GT(process.started, 0u) << process.pid << " was not seen running: " << describe(ended + kept).toStdString();

        app.end(end.first);
        EXPECT_TRUE(waitUntil([&] { return std::all_of(ended.begin(), ended.end(), gone); },
                              quelvar::test::fakeEndedWithinMs))
            << "left: " << describe(running(ended)).toStdString();
        // Every dev server the window ran, the ones it started again after
        // the first went included.
        EXPECT_TRUE(waitUntil(
            [&] {
                const QList<SeenProcess> &started = devServerList.read();
                return std::all_of(started.begin(), started.end(), gone);
            },
            quelvar::test::fakeEndedWithinMs))
            << "left: " << describe(running(devServerList.read())).toStdString();
        if (end.then) {
            // What the user starts in a spared server once it was spared is
            // the user's, whatever it holds: a dev server on TCP.
            kept << seen(askServer(servers[0].socket, "netwindow"));
            for (const Multiplexer &m : multiplexers) {
                kept << seen(m.openWindow(tmux, QStringLiteral("exec python3 -c 'import socket, time; s = socket.socket(); "
                                                               "s.bind((\"127.0.0.1\", 0)); s.listen(); time.sleep(300)'")));
            }
            for (const SeenProcess &process : kept)
                ASSERT_GT(process.started, 0u) << describe(kept).toStdString();
            // Their sockets made, before the application ends.
            const auto opened = static_cast<qsizetype>(1 + multiplexers.size());
            ASSERT_TRUE(waitUntil([&] { return std::all_of(kept.end() - opened, kept.end(), holdsSocket); }))
                << describe(kept).toStdString();
            app.end(end.then);
        } else if (std::strcmp(end.first, "stop") == 0) {
            app.end("quit");
        }
        ASSERT_TRUE(waitUntil([&] { return app.process.state() == QProcess::NotRunning; }));
        ASSERT_TRUE(waitUntil([&] { return gone(app.guard); })) << "the watcher ends";
        for (const SeenProcess &process : kept)
            EXPECT_FALSE(gone(process)) << process.pid;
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
        const QList<SeenProcess> started = agentAndChildren(fake, app.agent, 2);
        ASSERT_EQ(started.size(), 3);

        QElapsedTimer sinceEnd;
        sinceEnd.start();
        app.end(how);
        // The grace (1.5 s), one bounded read, and room for a loaded machine.
        EXPECT_TRUE(waitUntil([&] { return std::all_of(started.begin(), started.end(), gone); },
                              quelvar::test::fakeEndedWithinMs))
            << "left: " << describe(started).toStdString();
        std::printf("[ %s ] last process gone %lld ms after the end\n", how, static_cast<long long>(sinceEnd.elapsed()));
        if (std::strcmp(how, "stop") == 0)
            app.end("quit");
        EXPECT_TRUE(waitUntil([&] { return app.process.state() == QProcess::NotRunning; })) << "the quit finishes";
        EXPECT_TRUE(waitUntil([&] { return gone(app.guard); })) << "the watcher ends";
        EXPECT_FALSE(gone(seen(stuck.processId()))) << "the user's process is left alone";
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
        QList<SeenProcess> started = agentAndChildren(fake, {}, 2);
        ASSERT_EQ(started.size(), 3);
        long innerWatcher = 0;
        ASSERT_TRUE(waitUntil([&] { return (innerWatcher = watcherOf(outer.agent.pid)) > 0; }));
        started << outer.agent << seen(innerWatcher);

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
        const auto group = static_cast<pid_t>(app.agent.pid);
        app.end("stop");
        // Gone and reaped: the number is free.
        ASSERT_TRUE(waitUntil([&] { return !QFile::exists(QStringLiteral("/proc/%1").arg(group)); }));
        // Process start times count in clock ticks (10 ms): the other group
        // starts some ticks after the stop, as any that reuses a number does.
        QThread::msleep(50);

        const pid_t other = quelvar::test::startSleepAs(group, lastPid, true);
        if (other != group)
            GTEST_SKIP() << "the number was taken by something else: " << group;
        ASSERT_TRUE(waitUntil([&] { return ::getpgid(other) == other; }));

        app.end(how);
        ASSERT_TRUE(waitUntil([&] { return app.process.state() == QProcess::NotRunning; }));
        ASSERT_TRUE(waitUntil([&] { return gone(app.guard); }));
        EXPECT_FALSE(gone(seen(other))) << "the group that took the number over was signalled";
        ::kill(other, SIGKILL);
        int status = 0;
        ::waitpid(other, &status, 0);
        EXPECT_EQ(WTERMSIG(status), SIGKILL) << "the group that took the number over was signalled";
    }
}

// Sets the process limit of the application and its watcher to one, from
// a process of their user: lowering another user's limits takes a
// capability that root may lack in a container.
bool limitProcessesAs(uid_t user, pid_t application, pid_t watcher)
{
    const pid_t helper = ::fork();
    if (helper == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0)
            ::_exit(2);
        const rlimit one{1, 1};
        ::_exit(::prlimit(application, RLIMIT_NPROC, &one, nullptr) == 0 &&
                        ::prlimit(watcher, RLIMIT_NPROC, &one, nullptr) == 0
                    ? 0
                    : 1);
    }
    int status = 0;
    return helper > 0 && ::waitpid(helper, &status, 0) == helper && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// With the user's process limit reached no thread and no process can be
// made: a stop, a quit and a crash still end a marked job that ignores
// SIGTERM, and the application does not abort. Root ignores the limit, so
// the application runs as another user, nobody's id.
TEST(ChildProcessGuard, TheUsersProcessLimitStopsNoContainment)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to run the application as another user whose process limit the test sets";
    constexpr uid_t user = 65534;
    // The build may lie in a folder that user cannot enter: it runs a copy.
    quelvar::test::FolderForUser reachable(user, user);
    if (!reachable.isValid())
        GTEST_SKIP() << reachable.problem();
    const QString launcher = reachable.copyOf(QStringLiteral(QUELVAR_AGENT_LAUNCHER));
    ASSERT_FALSE(launcher.isEmpty()) << reachable.problem();
    const char *ends[] = {"stop", "quit", "crash"};
    for (const char *how : ends) {
        SCOPED_TRACE(how);
        const QString home = reachable.ownedFolder(QString::fromLatin1(how));
        ASSERT_FALSE(home.isEmpty()) << reachable.problem();
        const QDir scratch(home);
        AgentApplication app;
        app.launcher = launcher;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("HOME"), scratch.path());
        // The leak check at exit needs a thread of its own.
        environment.insert(QStringLiteral("ASAN_OPTIONS"),
                           environment.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":detect_leaks=0"));
        app.process.setProcessEnvironment(environment);
        app.process.setWorkingDirectory(scratch.path());
        app.process.setChildProcessModifier([] {
            if (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0)
                ::_exit(125);
        });
        // The agent starts a job in a session of its own that ignores
        // SIGTERM, and waits.
        ASSERT_TRUE(app.start(false, {},
                              {QStringLiteral("/bin/sh"), QStringLiteral("-c"),
                               QStringLiteral(R"(setsid sh -c "trap '' TERM; echo \$\$ > job; exec sleep 120" & wait)")}))
            << app.process.errorString().toStdString();
        long jobPid = 0;
        ASSERT_TRUE(waitUntil([&] { return (jobPid = pidFromFile(scratch.filePath(QStringLiteral("job")))) > 0; }));
        const SeenProcess job = seen(jobPid);
        ASSERT_GT(app.guard.pid, 0);

        // At or below the user's count: nothing more can start.
        ASSERT_TRUE(
            limitProcessesAs(user, static_cast<pid_t>(app.process.processId()), static_cast<pid_t>(app.guard.pid)));

        app.end(how);
        EXPECT_TRUE(waitUntil([&] { return gone(job); }, quelvar::test::fakeEndedWithinMs))
            << "left: " << describe({job}).toStdString();
        if (std::strcmp(how, "stop") == 0) {
            EXPECT_FALSE(gone(seen(app.process.processId()))) << "the application runs on";
            app.end("quit");
        }
        ASSERT_TRUE(waitUntil([&] { return app.process.state() == QProcess::NotRunning; }));
        if (std::strcmp(how, "crash") != 0) {
            EXPECT_EQ(app.process.exitStatus(), QProcess::NormalExit)
                << app.process.readAllStandardError().toStdString();
        }
        EXPECT_TRUE(waitUntil([&] { return gone(app.guard); })) << "the watcher ends";
        job.signal(SIGKILL);
    }
}
