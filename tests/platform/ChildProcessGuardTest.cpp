#include "support/FakeAgent.h"
#include "support/LiveTerminal.h"
#include "support/Wait.h"

#include <QDir>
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
        if (!process.waitForStarted(quelvar::test::waitCeilingMs))
            return false;
        return waitUntil(
            [&] {
                while (process.canReadLine()) {
                    const QByteArray line = process.readLine().trimmed();
                    if (line.startsWith("guard "))
                        guard = line.mid(6).toLong();
                    else if (line.startsWith("terminal "))
                        shell = line.mid(9).toLong();
                }
                return guard >= 0 && shell > 0;
            },
            quelvar::test::waitCeilingMs);
    }
    QString file(const char *name) const { return home.filePath(QLatin1String(name)); }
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
