#include "core/Clock.h"
#include "platform/MarkedStop.h"
#include "services/Diagnostics.h"
#include "services/ProcessLifecycle.h"
#include "support/FakeAgent.h"
#include "support/NamespaceCopy.h"
#include "support/ProcessNumbers.h"
#include "support/Wait.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QLocalSocket>
#include <QProcess>
#include <QProcessEnvironment>
#include <QScopeGuard>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace quelvar;

namespace {

using test::SeenProcess;

// Whether the process is gone: no such process, or a zombie waiting for its
// parent.
bool gone(const SeenProcess &process)
{
    return !process.alive();
}

bool forceStopLogged()
{
    for (const QString &line : Diagnostics::entries()) {
        if (line.endsWith(QStringLiteral(" force-stopped unresponsive child process")))
            return true;
    }
    return false;
}

// Starts `script` under /bin/sh, prepared or not, and waits for its first
// output line (the script prints one once it has set itself up).
QByteArray startScript(QProcess &process, const QString &script, bool prepared = true)
{
    if (prepared)
        ProcessLifecycle::prepare(process);
    process.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script});
    if (!process.waitForStarted(quelvar::test::waitCeilingMs))
        return {};
    test::waitUntil([&] { return process.canReadLine(); });
    return process.readLine().trimmed();
}

// Sends one line to the fake server listening at `socket`; the number it
// answers, 0 when it does not.
qint64 askServer(const QString &socket, const QByteArray &line)
{
    qint64 answer = 0;
    test::waitUntil([&] {
        QLocalSocket client;
        client.connectToServer(socket);
        if (!client.waitForConnected(1000))
            return false;
        client.write(line + '\n');
        client.flush();
        while (!client.canReadLine()) {
            if (!client.waitForReadyRead(5000))
                return false;
        }
        answer = client.readLine().trimmed().toLongLong();
        return true;
    });
    return answer;
}

// Whether `pid` holds, in any of its threads' descriptor tables, a socket
// that /proc/net/tcp or tcp6 lists.
bool holdsTcpSocket(qint64 pid)
{
    QSet<QString> tcp;
    for (const QString &table : {QStringLiteral("/proc/net/tcp"), QStringLiteral("/proc/net/tcp6")}) {
        QFile file(table);
        if (!file.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray &line : file.readAll().split('\n').mid(1)) {
            const QList<QByteArray> fields = line.simplified().split(' ');
            if (fields.size() > 9)
                tcp.insert(QStringLiteral("socket:[%1]").arg(QString::fromLatin1(fields[9])));
        }
    }
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    for (const QString &task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QString folder = tasks + QLatin1Char('/') + task + QStringLiteral("/fd");
        for (const QString &fd : QDir(folder).entryList(QDir::System | QDir::NoDotAndDotDot)) {
            if (tcp.contains(QFile::symLinkTarget(folder + QLatin1Char('/') + fd).section(QLatin1Char('/'), -1)))
                return true;
        }
    }
    return false;
}

// The multiplexer's default folder (/tmp/tmux-<uid>), made as the
// multiplexer makes it when it is missing; empty when what is there is not
// the user's own private folder.
QString multiplexerFolder()
{
    const QString folder = QStringLiteral("/tmp/tmux-%1").arg(::geteuid());
    QDir().mkdir(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    struct stat info {};
    if (::stat(QFile::encodeName(folder).constData(), &info) != 0 || info.st_uid != ::geteuid() ||
        (info.st_mode & 07777) != 0700)
        return {};
    return folder;
}


// This process's descriptor table full: its limit lowered to at most 4096
// and every descriptor below it taken, until release() (or the end of the
// object) gives them back and restores the limit.
class FullDescriptorTable {
public:
    ~FullDescriptorTable() { release(); }

    // Takes every descriptor left, `rounds` times `pauseMs` apart (what
    // another thread still held in one round is taken in the next);
    // whether the table ended full (EMFILE).
    bool fill(int rounds = 1, int pauseMs = 0)
    {
        if (::getrlimit(RLIMIT_NOFILE, &m_saved) != 0)
            return false;
        m_lowered = true;
        rlimit low = m_saved;
        low.rlim_cur = std::min<rlim_t>(m_saved.rlim_cur, 4096);
        if (::setrlimit(RLIMIT_NOFILE, &low) != 0)
            return false;
        for (int round = 0; round < rounds; ++round) {
            if (round > 0)
                QThread::msleep(static_cast<unsigned long>(pauseMs));
            for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
                m_held.push_back(fd);
        }
        return errno == EMFILE;
    }

    void release()
    {
        for (int fd : m_held)
            ::close(fd);
        m_held.clear();
        if (m_lowered)
            ::setrlimit(RLIMIT_NOFILE, &m_saved);
        m_lowered = false;
    }

private:
    rlimit m_saved{};
    bool m_lowered = false;
    std::vector<int> m_held;
};

} // namespace

class ProcessStop : public ::testing::Test {
protected:
    void SetUp() override { Diagnostics::clearEntries(); }
    ManualClock clock;
    ScopedClock scoped{&clock};
};

TEST_F(ProcessStop, ChildIgnoringSigtermIsKilledWithItsGroupAfterTheGrace)
{
    QProcess process;
    // The shell and its background child both ignore SIGTERM.
    const QByteArray grandchild =
        startScript(process, QStringLiteral("trap '' TERM; sleep 60 & echo $!; while :; do sleep 0.05; done"));
    ASSERT_FALSE(grandchild.isEmpty());
    const auto grandchildPid = SeenProcess::now(grandchild.toLongLong());
    const int pendingBefore = ProcessLifecycle::pendingStops();

    ProcessLifecycle::stop(&process, 1.5);
    EXPECT_EQ(ProcessLifecycle::pendingStops(), pendingBefore + 1);
    EXPECT_FALSE(test::waitUntil([&] { return process.state() == QProcess::NotRunning; }, 300));

    clock.advance(std::chrono::milliseconds(1400));
    EXPECT_FALSE(test::waitUntil([&] { return process.state() == QProcess::NotRunning; }, 200));

    clock.advance(std::chrono::milliseconds(100));
    EXPECT_TRUE(test::waitUntil([&] { return process.state() == QProcess::NotRunning; }));
    EXPECT_EQ(process.exitStatus(), QProcess::CrashExit);
    EXPECT_TRUE(test::waitUntil([&] { return gone(grandchildPid); }));
    EXPECT_TRUE(test::waitUntil(forceStopLogged));
    EXPECT_EQ(ProcessLifecycle::pendingStops(), pendingBefore);
}

TEST_F(ProcessStop, ChildIgnoringSigtermGoesAfterTheGraceEvenWhenItsLeaderHasExited)
{
    const struct {
        const char *name;
        bool quit; // the application quits instead of waiting for the grace
    } cases[] = {{"after the grace", false}, {"when the application quits", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Diagnostics::clearEntries();
        QProcess process;
        // The background child ignores SIGTERM; the shell then takes it
        // again (before it reports), and ends on it.
        const QByteArray child =
            startScript(process, QStringLiteral("trap '' TERM; sleep 60 & child=$!; trap - TERM; echo $child; wait"));
        ASSERT_FALSE(child.isEmpty());
        const auto childProcess = SeenProcess::now(child.toLongLong());
        ProcessLifecycle::stop(&process, 1.5);
        ASSERT_TRUE(test::waitUntil([&] { return process.state() == QProcess::NotRunning; }));
        EXPECT_FALSE(test::waitUntil([&] { return gone(childProcess); }, 200));

        if (c.quit)
            ProcessLifecycle::forcePendingStopsNow();
        else
            clock.advance(std::chrono::milliseconds(1500));
        EXPECT_TRUE(test::waitUntil([&] { return gone(childProcess); }));
    }
}

// An agent that starts a dev server in a session of its own and a daemon
// (double fork, orphaned): stopping the agent ends both, at once when they
// take the request and after the grace when they ignore it.
TEST_F(ProcessStop, DescendantsThatLeftTheGroupGoWithTheStop)
{
    const struct {
        const char *name;
        bool ignoreSigterm;
    } cases[] = {{"taking the request", false}, {"ignoring it", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        test::FakeAgent agent;
        QJsonObject spawn{{"ignoreSigterm", c.ignoreSigterm}};
        QJsonObject session = spawn, daemon = spawn;
        session.insert(QStringLiteral("session"), true);
        daemon.insert(QStringLiteral("doubleFork"), true);
        agent.setScenario(QJsonObject{
            {"readPromptFirst", false},
            {"ignoreSigterm", c.ignoreSigterm},
            {"exec", QJsonArray{QJsonObject{{"spawn", session}}, QJsonObject{{"spawn", daemon}}, QJsonObject{{"hang", true}}}}});
        QProcess process;
        ProcessLifecycle::prepare(process);
        process.start(test::FakeAgent::executable(), {QStringLiteral("exec"), QStringLiteral("--json")});
        ASSERT_TRUE(process.waitForStarted(test::waitCeilingMs));
        QList<SeenProcess> children;
        ASSERT_TRUE(test::waitUntil([&] {
            const QList<test::FakeAgentRun> runs = agent.runs();
            children = runs.isEmpty() ? QList<SeenProcess>{} : runs.first().children;
            return children.size() == 2;
        }));
        for (const SeenProcess &child : children)
            ASSERT_NE(::getpgid(static_cast<pid_t>(child.pid)), static_cast<pid_t>(process.processId()));

        ProcessLifecycle::stop(&process, 1.5);
        if (c.ignoreSigterm) {
            EXPECT_FALSE(test::waitUntil([&] { return std::any_of(children.begin(), children.end(), gone); }, 300));
            clock.advance(std::chrono::milliseconds(1500));
        }
        EXPECT_TRUE(test::waitUntil([&] { return std::all_of(children.begin(), children.end(), gone); },
                                    test::fakeEndedWithinMs));
        EXPECT_TRUE(test::waitUntil([&] { return process.state() == QProcess::NotRunning; }));
    }
}

TEST_F(ProcessStop, AGroupNumberIsOnlyTheStoppedGroupWhileAProcessFromBeforeTheStopIsInIt)
{
    // After the stop, a group of the same number whose processes all
    // started later is another group that took over the freed number.
    const std::uint64_t before = ProcessLifecycle::bootTicksNow();
    QThread::msleep(50); // several clock ticks
    QProcess process;
    ASSERT_FALSE(startScript(process, QStringLiteral("sleep 60 & echo up; wait")).isEmpty());
    const auto group = static_cast<pid_t>(process.processId());
    EXPECT_FALSE(ProcessLifecycle::groupHasMemberFrom(group, before));
    EXPECT_TRUE(ProcessLifecycle::groupHasMemberFrom(group, ProcessLifecycle::bootTicksNow()));
    EXPECT_TRUE(ProcessLifecycle::groupHasMemberFrom(::getpgrp(), before)) << "this process ran already";

    ::kill(-group, SIGKILL);
    ASSERT_TRUE(process.waitForFinished(test::waitCeilingMs));
}

// A small application starts the agent the way the engines do and prints its
// pid; the agent hangs without reading its input. Killed, the application
// takes the agent along: through its watcher, or, when the watcher was
// killed before the agent started, through the kernel's parent-death signal.
TEST_F(ProcessStop, AnAgentEndsWhenTheApplicationThatStartedItIsKilled)
{
    const struct {
        const char *name;
        QStringList options;
    } cases[] = {
        {"its watcher ends it", {}},
        {"its watcher was killed before the agent started", {QStringLiteral("--guard-killed")}},
    };
    QTemporaryDir dir;
    QFile scenario(dir.filePath(QStringLiteral("scenario.json")));
    ASSERT_TRUE(scenario.open(QIODevice::WriteOnly));
    scenario.write(R"({"readPromptFirst": false, "exec": [{"hang": true}]})");
    scenario.close();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QProcess application;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("FAKE_CODEX_SCENARIO"), scenario.fileName());
        // Longer than this test waits: an agent that goes, went because it
        // was ended.
        env.insert(QStringLiteral("FAKE_CODEX_MAX_WAIT_MS"), QStringLiteral("120000"));
        application.setProcessEnvironment(env);
        application.start(QStringLiteral(QUELVAR_AGENT_LAUNCHER),
                          c.options + QStringList{QString::fromUtf8(QUELVAR_FAKE_CODEX), QStringLiteral("exec"),
                                                  QStringLiteral("--json")});
        ASSERT_TRUE(application.waitForStarted(quelvar::test::waitCeilingMs));
        SeenProcess agent;
        test::waitUntil([&] {
            while (application.canReadLine()) {
                const QByteArray line = application.readLine().trimmed();
                if (line.startsWith("agent "))
                    agent = SeenProcess::now(line.mid(6).toLongLong());
            }
            return agent.pid != 0;
        });
        ASSERT_GT(agent.pid, 0);
        EXPECT_FALSE(gone(agent));

        ::kill(static_cast<pid_t>(application.processId()), SIGKILL);
        ASSERT_TRUE(application.waitForFinished(quelvar::test::waitCeilingMs));
        EXPECT_TRUE(test::waitUntil([&] { return gone(agent); }, test::fakeEndedWithinMs));
        agent.signal(SIGKILL);
    }
}

// The engines may drop their process right after the stop, and a QProcess
// that goes kills its process at once. What the agent started is judged
// before that: a job it started in a session of its own, listening where a
// multiplexer's server would, is the agent's (its parent, the agent, still
// ran at the stop), and goes, although the agent has gone when the forced
// kill comes.
TEST_F(ProcessStop, WhatTheAgentStartedIsJudgedBeforeTheCallerDropsIt)
{
    // A job listening at the multiplexer's default folder in a session of
    // its own would be taken for the user's server once its parent had gone.
    const QString folder = multiplexerFolder();
    ASSERT_FALSE(folder.isEmpty()) << "/tmp/tmux-<uid> is not the user's own folder";
    const QString socket = folder + QStringLiteral("/quelvar-test-%1-judged").arg(::getpid());
    const auto removeSocket = qScopeGuard([&] { QFile::remove(socket); });
    auto process = std::make_unique<QProcess>();
    ASSERT_FALSE(startScript(*process, QStringLiteral("'%1' '%2' --in-place & echo up; wait")
                                           .arg(QStringLiteral(QUELVAR_FAKE_SERVER), socket))
                     .isEmpty());
    SeenProcess job;
    ASSERT_TRUE(test::waitUntil([&] {
        QLocalSocket client;
        client.connectToServer(socket);
        if (!client.waitForConnected(1000))
            return false;
        client.write("pid\n");
        client.flush();
        if (!client.waitForReadyRead(5000))
            return false;
        job = SeenProcess::now(client.readAll().trimmed().toLongLong());
        return job.pid > 0;
    })) << "the job does not answer";

    ProcessLifecycle::stop(process.get(), 1.5);
    process.reset(); // kills the agent at once
    clock.advance(std::chrono::milliseconds(1500));
    EXPECT_TRUE(test::waitUntil([&] { return gone(job); }, test::fakeEndedWithinMs));
    job.signal(SIGKILL);
}

// A server the agent left where a multiplexer's server would listen,
// spared at the stop for holding only Unix-domain sockets, that takes a
// network listener only after the forced kill: a port it opens itself (as
// a daemon does after its first build), or a listener another job of the
// agent's handed to it when the stop asked that job to end (in transit
// until the server takes it). The stop looks at what it spared once more
// a grace after the forced kill, and the server goes then. A job whose
// environment the request's pass could not read in time (a loaded machine;
// here a stand-in whose read never answers) is asked to end once a later
// pass reads it, and gets its grace before it is killed: the giver still
// hands its listener over.
TEST_F(ProcessStop, WhatAStopSparedIsLookedAtOnceMoreAfterTheForcedKill)
{
    const QString folder = multiplexerFolder();
    ASSERT_FALSE(folder.isEmpty()) << "/tmp/tmux-<uid> is not the user's own folder";
    QTemporaryDir dir;
    const QByteArray never = QFile::encodeName(dir.filePath(QStringLiteral("never")));
    ASSERT_EQ(::mkfifo(never.constData(), 0600), 0);
    const auto releaseStandIn = [&] {
        childprocess::setEnvironmentSourceForTesting(0, nullptr);
        const int writer = ::open(never.constData(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0)
            ::close(writer);
    };
    const struct {
        const char *name;
        const char *option;
        bool giverUnreadAtRequest;
    } cases[] = {
        {"a port it opens itself", "--late-tcp", false},
        {"a listener handed over to it", "--handed-tcp", false},
        {"a listener handed over by a job the request could not read", "--handed-tcp", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString socket = folder + QStringLiteral("/quelvar-test-%1-late%2").arg(::getpid()).arg(&c - cases);
        SeenProcess server, sentinel, giver;
        const auto cleanUp = qScopeGuard([&] {
            releaseStandIn();
            for (const SeenProcess &process : {server, sentinel, giver})
                process.signal(SIGKILL);
            QFile::remove(socket);
        });
        QProcess process;
        // What the processes were seen to do, for a failure's message.
        const auto seen = [&] {
            return std::string("server ") +
                   (gone(server) ? "gone" : holdsTcpSocket(server.pid) ? "holds TCP" : "holds no TCP") +
                   ", sentinel " + (gone(sentinel) ? "gone" : "runs") + ", giver " + (gone(giver) ? "gone" : "runs") +
                   ", agent " + (process.state() == QProcess::NotRunning ? "gone" : "runs");
        };
        // The fake server's helpers: a job that ignores SIGTERM (only the
        // forced kill ends it; the server takes its listener 0.3 s after),
        // and for the hand-over the job that holds the listener.
        ASSERT_FALSE(startScript(process, QStringLiteral("'%1' '%2' %3; echo up; while :; do sleep 0.05; done")
                                              .arg(QStringLiteral(QUELVAR_FAKE_SERVER), socket,
                                                   QLatin1String(c.option)))
                         .isEmpty());
        server = SeenProcess::now(askServer(socket, "pid"));
        sentinel = SeenProcess::now(askServer(socket, "child"));
        giver = SeenProcess::now(askServer(socket, "giver"));
        ASSERT_GT(server.started, 0u);
        ASSERT_GT(sentinel.started, 0u);
        if (c.giverUnreadAtRequest) {
            ASSERT_GT(giver.started, 0u);
            childprocess::setEnvironmentSourceForTesting(static_cast<pid_t>(giver.pid), never.constData());
        }

        ProcessLifecycle::stop(&process, 1.5);
        if (c.giverUnreadAtRequest) {
            // The request's pass judged and asked the agent's group to end;
            // the giver's environment answers from now on.
            ASSERT_TRUE(test::waitUntil([&] { return process.state() == QProcess::NotRunning; },
                                        test::fakeEndedWithinMs))
                << seen();
            releaseStandIn();
            EXPECT_FALSE(gone(giver)) << "the request reached the giver, whose read did not answer";
        } else {
            // The grace passes only once the giver took the request (it
            // hands its listener over and exits), as a real grace allows.
            ASSERT_TRUE(test::waitUntil([&] { return gone(giver); }, test::fakeEndedWithinMs))
                << "the request did not reach the giver: " << seen();
        }
        clock.advance(std::chrono::milliseconds(1500));
        ASSERT_TRUE(test::waitUntil([&] { return gone(sentinel); }, test::fakeEndedWithinMs))
            << "the forced kill: " << seen();
        ASSERT_TRUE(test::waitUntil([&] { return holdsTcpSocket(server.pid); }, test::fakeEndedWithinMs))
            << "the server took no listener: " << seen();
        EXPECT_FALSE(gone(server)) << "spared until the next look";

        clock.advance(std::chrono::milliseconds(1500));
        EXPECT_TRUE(test::waitUntil([&] { return gone(server); }, test::fakeEndedWithinMs)) << seen();
        EXPECT_TRUE(test::waitUntil([&] { return process.state() == QProcess::NotRunning; }, test::fakeEndedWithinMs))
            << seen();
    }
}

// A server the stop spared, whose environment a later pass cannot read in
// time (a loaded machine; here a stand-in whose read never answers), stays
// spared with the window opened in it: what runs below it is not taken for
// jobs of the agent's that lost their server, at the forced kill or at the
// last look.
TEST_F(ProcessStop, ASparedServerALaterPassCannotReadKeepsItsWindow)
{
    const QString folder = multiplexerFolder();
    ASSERT_FALSE(folder.isEmpty()) << "/tmp/tmux-<uid> is not the user's own folder";
    QTemporaryDir dir;
    const QByteArray never = QFile::encodeName(dir.filePath(QStringLiteral("never")));
    ASSERT_EQ(::mkfifo(never.constData(), 0600), 0);
    const QString socket = folder + QStringLiteral("/quelvar-test-%1-unread").arg(::getpid());
    const QString lateSocket = folder + QStringLiteral("/quelvar-test-%1-unread-late").arg(::getpid());
    SeenProcess server, window, late, sentinel;
    const auto cleanUp = qScopeGuard([&] {
        childprocess::setEnvironmentSourceForTesting(0, nullptr);
        const int writer = ::open(never.constData(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0)
            ::close(writer);
        for (const SeenProcess &process : {server, window, late, sentinel})
            process.signal(SIGKILL);
        QFile::remove(socket);
        QFile::remove(lateSocket);
    });
    // Beside it, a server that takes a TCP port once the forced kill ended
    // its helper: its end shows that passes after the forced kill's first
    // one ran.
    QProcess process;
    ASSERT_FALSE(startScript(process, QStringLiteral("'%1' '%2'; '%1' '%3' --late-tcp; echo up; "
                                                     "while :; do sleep 0.05; done")
                                          .arg(QStringLiteral(QUELVAR_FAKE_SERVER), socket, lateSocket))
                     .isEmpty());
    server = SeenProcess::now(askServer(socket, "pid"));
    window = SeenProcess::now(askServer(socket, "window"));
    late = SeenProcess::now(askServer(lateSocket, "pid"));
    sentinel = SeenProcess::now(askServer(lateSocket, "child"));
    for (const SeenProcess &process : {server, window, late, sentinel})
        ASSERT_GT(process.started, 0u) << process.pid;

    ProcessLifecycle::stop(&process, 1.5);
    // The first pass judged and asked the agent to end; from now on the
    // server's environment does not answer.
    ASSERT_TRUE(test::waitUntil([&] { return process.state() == QProcess::NotRunning; }));
    childprocess::setEnvironmentSourceForTesting(static_cast<pid_t>(server.pid), never.constData());
    clock.advance(std::chrono::milliseconds(1500));
    ASSERT_TRUE(test::waitUntil([&] { return gone(sentinel); })) << "the forced kill";
    // The late server takes its port only after the pass that ended the
    // sentinel, and goes in a pass after that one (the forced kill asks
    // again while a read does not answer) or at the last look.
    clock.advance(std::chrono::milliseconds(1500));
    ASSERT_TRUE(test::waitUntil([&] { return gone(late); }, test::fakeEndedWithinMs)) << "a later pass";
    EXPECT_FALSE(gone(server));
    EXPECT_FALSE(gone(window)) << "the window opened in the spared server";
}

// Where no pidfd pins the stopped process (the descriptor limit was reached
// when the stop began, or the kernel has none), its number is signalled
// only while it still names that process: a process that took the number
// over once the caller had reaped the stopped one, leading a group of that
// number or not, is left alone by the forced kill. Run in a pid namespace
// of its own, where the test chooses the next process number.
TEST_F(ProcessStop, WithoutAPidfdOnlyTheStoppedProcessIsSignalled)
{
    if (!test::NamespaceCopy::inside()) {
        QString why;
        if (!test::NamespaceCopy::run(test::NamespaceCopy::pidNamespace(), &why))
            GTEST_SKIP() << "no pid namespace can be made here: " << why.toStdString();
        return;
    }
    QFile lastPid(QStringLiteral("/proc/sys/kernel/ns_last_pid"));
    ASSERT_TRUE(lastPid.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        << "the namespace's next process number cannot be chosen";
    // The reaper thread is made before the limit: a thread's event loop
    // cannot be made without descriptors.
    const int pendingBefore = ProcessLifecycle::pendingStops();
    const struct {
        const char *name;
        bool ownGroup; // prepared: the stopped process leads its group
    } cases[] = {{"the stopped process led its group", true}, {"it shared the caller's group", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QProcess process;
        ASSERT_FALSE(startScript(process, QStringLiteral("trap 'echo asked' TERM; echo up; while :; do sleep 0.05; done"),
                                 c.ownGroup)
                         .isEmpty());
        const auto pid = static_cast<pid_t>(process.processId());

        FullDescriptorTable table;
        const bool full = table.fill();
        ProcessLifecycle::stop(&process, 1.5);
        table.release();
        ASSERT_TRUE(full) << "the descriptor table could not be filled";
        ASSERT_TRUE(test::waitUntil([&] { return process.canReadLine() && process.readLine().trimmed() == "asked"; },
                                    test::fakeEndedWithinMs))
            << "the request did not reach the stopped process";

        // The caller drops the process before the forced kill, and another
        // takes its number (and its group's) a few clock ticks later.
        process.kill();
        ASSERT_TRUE(process.waitForFinished(test::waitCeilingMs));
        // Its sleeps, orphaned, are this process's (the namespace's first)
        // to reap: until they are, the group keeps the number.
        for (QElapsedTimer reaping; !reaping.isValid() || reaping.elapsed() < test::fakeEndedWithinMs;) {
            if (!reaping.isValid())
                reaping.start();
            const pid_t reaped = ::waitpid(-pid, nullptr, WNOHANG);
            if (reaped < 0)
                break;
            if (reaped == 0)
                QThread::msleep(10);
        }
        QThread::msleep(50); // several clock ticks pass
        const pid_t other = test::startSleepAs(pid, lastPid, c.ownGroup);
        ASSERT_EQ(other, pid) << "the number was taken by something else";
        auto cleanUp = qScopeGuard([other] {
            ::kill(other, SIGKILL);
            ::waitpid(other, nullptr, 0);
        });

        // A stop scheduled for the same moment: once it is done, so is the
        // forced kill before it (both run on the reaper thread, in order).
        QProcess after;
        ASSERT_FALSE(startScript(after, QStringLiteral("trap '' TERM; echo up; while :; do sleep 0.05; done")).isEmpty());
        ProcessLifecycle::stop(&after, 1.5);
        clock.advance(std::chrono::milliseconds(1500));
        ASSERT_TRUE(test::waitUntil([&] { return after.state() == QProcess::NotRunning; }, test::fakeEndedWithinMs))
            << "the later stop's forced kill did not come";
        int status = 0;
        const pid_t ended = ::waitpid(other, &status, WNOHANG);
        if (ended == other)
            cleanUp.dismiss();
        EXPECT_EQ(ended, 0) << "the process that took the number over was signalled: "
                            << (WIFSIGNALED(status) ? ::strsignal(WTERMSIG(status)) : "it exited");
        EXPECT_TRUE(test::waitUntil([&] { return ProcessLifecycle::pendingStops() == pendingBefore; },
                                    test::fakeEndedWithinMs));
    }
}

TEST_F(ProcessStop, ChildThatExitsWithinTheGraceTakesItsGroupAlongAndLogsNothing)
{
    QProcess process;
    const QByteArray grandchild = startScript(process, QStringLiteral("sleep 60 & echo $!; wait"));
    ASSERT_FALSE(grandchild.isEmpty());
    const auto grandchildProcess = SeenProcess::now(grandchild.toLongLong());

    ProcessLifecycle::stop(&process);
    EXPECT_TRUE(test::waitUntil([&] { return process.state() == QProcess::NotRunning; }));
    EXPECT_TRUE(test::waitUntil([&] { return gone(grandchildProcess); }));
    clock.advance(std::chrono::milliseconds(1500));
    test::waitUntil([] { return false; }, 100);
    EXPECT_FALSE(forceStopLogged());
}

TEST_F(ProcessStop, ProcessWithoutItsOwnGroupStillGetsTheRequest)
{
    QProcess process;
    ASSERT_FALSE(startScript(process, QStringLiteral("echo up; exec sleep 60"), false).isEmpty());
    ProcessLifecycle::stop(&process);
    // The child shares the test's process group: only the child may be
    // signalled, or this test would not survive.
    EXPECT_TRUE(test::waitUntil([&] { return process.state() == QProcess::NotRunning; }));
    EXPECT_EQ(process.exitStatus(), QProcess::CrashExit);
}

TEST_F(ProcessStop, StoppingAFinishedOrNullProcessDoesNothing)
{
    QProcess process;
    process.start(QStringLiteral("/bin/true"), {});
    ASSERT_TRUE(process.waitForFinished(quelvar::test::waitCeilingMs));
    const int before = ProcessLifecycle::pendingStops();
    ProcessLifecycle::stop(&process);
    ProcessLifecycle::stop(nullptr);
    EXPECT_EQ(ProcessLifecycle::pendingStops(), before);
    EXPECT_EQ(clock.pendingTimers(), 0);
}

TEST_F(ProcessStop, PendingStopsAreForcedAtOnceOnRequest)
{
    QProcess process;
    ASSERT_FALSE(startScript(process, QStringLiteral("trap '' TERM; echo up; while :; do sleep 0.05; done"))
                     .isEmpty());
    ProcessLifecycle::stop(&process, 30);
    ProcessLifecycle::forcePendingStopsNow();
    EXPECT_TRUE(test::waitUntil([&] { return process.state() == QProcess::NotRunning; }));
    EXPECT_TRUE(forceStopLogged());
}

// A process of the user's whose environment cannot be read (stuck in the
// kernel with its memory locked; here a stand-in whose read never answers)
// holds up neither the stop nor the quit's forced kills: the stop returns
// without waiting for it, the stopped script's child in a session of its
// own, which ignores SIGTERM, is gone and the quit's call returns within a
// few seconds.
TEST_F(ProcessStop, AProcessThatCannotBeReadHoldsUpNeitherTheStopNorTheQuit)
{
    QTemporaryDir dir;
    const QByteArray never = QFile::encodeName(dir.filePath(QStringLiteral("never")));
    ASSERT_EQ(::mkfifo(never.constData(), 0600), 0);
    QProcess stuck;
    stuck.start(QStringLiteral("/bin/sleep"), {QStringLiteral("300")});
    ASSERT_TRUE(stuck.waitForStarted(test::waitCeilingMs));
    childprocess::setEnvironmentSourceForTesting(static_cast<pid_t>(stuck.processId()), never.constData());

    QProcess process;
    const QByteArray child = startScript(
        process, QStringLiteral("trap '' TERM; setsid sleep 60 & echo $!; while :; do sleep 0.05; done"));
    ASSERT_FALSE(child.isEmpty());
    const auto childProcess = SeenProcess::now(child.toLongLong());
    // The caller's thread (the GUI's, for the user's Stop) reads no
    // process's memory: a read of the stuck one there would wait out the
    // scan's whole bound for it (250 ms), which the stop leaves to the
    // reaper thread.
    QElapsedTimer stop;
    stop.start();
    ProcessLifecycle::stop(&process, 30);
    EXPECT_LT(stop.elapsed(), 250);
    QElapsedTimer quit;
    quit.start();
    ProcessLifecycle::forcePendingStopsNow();
    EXPECT_LT(quit.elapsed(), 10000);
    // Well before the child's own sleep would end it.
    EXPECT_TRUE(test::waitUntil([&] { return gone(childProcess); }, test::fakeEndedWithinMs));
    EXPECT_TRUE(test::waitUntil([&] { return process.state() == QProcess::NotRunning; }));

    // The read left waiting gets its end of file, and its thread ends.
    childprocess::setEnvironmentSourceForTesting(0, nullptr);
    const int writer = ::open(never.constData(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0)
        ::close(writer);
    stuck.kill();
    stuck.waitForFinished();
}

// With the descriptor limit reached (a leak in the application, or a
// runaway tool), the quit's forced kill still finds and ends a child that
// left the group and ignores SIGTERM.
TEST_F(ProcessStop, TheDescriptorLimitHoldsUpNoStop)
{
    QProcess process;
    const QByteArray child = startScript(
        process, QStringLiteral("trap '' TERM; setsid sleep 300 & echo $!; trap 'echo asked' TERM; while :; do sleep 0.05; done"));
    ASSERT_FALSE(child.isEmpty());
    const auto childProcess = SeenProcess::now(child.toLongLong());
    // Asked before the limit, so that the threads that ask exist: a new
    // thread's event loop cannot be made without descriptors.
    ProcessLifecycle::stop(&process, 30);
    ASSERT_TRUE(test::waitUntil([&] { return process.canReadLine() && process.readLine().trimmed() == "asked"; }));

    // Filled twice: what the request's pass still held when the first
    // round filled the table is taken the second time.
    FullDescriptorTable table;
    const bool full = table.fill(2, 300);
    ProcessLifecycle::forcePendingStopsNow();
    table.release();

    ASSERT_TRUE(full) << "the descriptor table could not be filled";
    EXPECT_TRUE(test::waitUntil([&] { return gone(childProcess); }, test::fakeEndedWithinMs))
        << "the child in a session of its own";
    childProcess.signal(SIGKILL);
    EXPECT_TRUE(test::waitUntil([&] { return process.state() == QProcess::NotRunning; }));
}
