#include "RunningApp.h"

#include "core/AgentSettings.h"
#include "core/Json.h"
#include "core/SessionSnapshot.h"
#include "core/Uuid.h"
#include "support/CompanionClient.h"
#include "support/FakeAgent.h"
#include "support/NamespaceCopy.h"
#include "support/ScratchHome.h"
#include "support/Wait.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>
#include <QLockFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <iostream>
#include <optional>

using namespace quelvar;
using namespace quelvar::test;

namespace {

// The port the application's companion host listens on.
constexpr quint16 companionPort = 47787;
const QString pairingSecret = QStringLiteral("test-pairing-secret-0123456789abcdefghij");

bool gone(const SeenProcess &process)
{
    return !process.alive();
}

// The processes whose parent is `parent`, read from /proc.
QList<qint64> childrenOf(qint64 parent)
{
    QList<qint64> found;
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool ok = false;
        const qint64 pid = entry.toLongLong(&ok);
        QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
        if (!ok || !stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.readAll();
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 1 && fields[1].toLongLong() == parent)
            found << pid;
    }
    return found;
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

} // namespace

// The application's whole process group killed in the middle of a turn, as
// `kill -9 -PGID` or a terminal's group signal does: the agent ignores the
// termination request and so do the children it started, one in its group,
// one in a session of its own and a daemon (double fork, orphaned), which
// the parent-death signal never reaches. Within the grace period nothing the
// application started is left, and neither is its watcher.
TEST(ApplicationEnd, AKilledApplicationLeavesNoProcessBehind)
{
    // The application listens on a fixed port, one in the range the system
    // hands out to outgoing connections: while it starts, any process's
    // connection may hold that port, and then its host cannot listen. So the
    // test runs again in a network namespace of its own, where nothing else
    // holds a port. Where none can be made it runs here, after any other copy
    // of it on the machine (another build's) is done with the port.
    std::optional<QLockFile> portHeld;
    if (!NamespaceCopy::inside()) {
        QString why;
        if (NamespaceCopy::run(NamespaceCopy::networkNamespace(), &why))
            return;
        std::cout << "no network namespace can be made here (" << why.toStdString()
                  << "); the test runs on the machine's own network\n";
        portHeld.emplace(QDir::temp().filePath(QStringLiteral("quelvar-tests-companion-port.lock")));
        ASSERT_TRUE(portHeld->tryLock(2 * quelvar::test::waitCeilingMs));
    } else {
        const QString loopback = NamespaceCopy::raiseLoopback();
        ASSERT_TRUE(loopback.isEmpty()) << "loopback could not be brought up: " << loopback.toStdString();
    }
    ScratchHome home;
    FakeAgent agent;
    agent.setScenario(QByteArrayLiteral(R"({
        "ignoreSigterm": true,
        "exec": [
            {"out": {"type": "thread.started", "thread_id": "fake-thread-1"}},
            {"out": {"type": "turn.started"}},
            {"spawn": {"ignoreSigterm": true}},
            {"spawn": {"ignoreSigterm": true, "session": true}},
            {"spawn": {"ignoreSigterm": true, "doubleFork": true}},
            {"hang": true}
        ]})"));

    // A stored session on the exec engine, the fake as the agent, and the
    // companion host on, so a paired device can start the turn.
    QTemporaryDir repo;
    SessionSnapshot session;
    session.id = newUuid();
    session.title = QStringLiteral("Turn");
    session.repo.id = newUuid();
    session.repo.path = repo.path();
    session.repo.name = QStringLiteral("repo");
    session.modelID = QStringLiteral("brenvaldium/coder");
    session.engineKind = EngineKind::exec;
    writeFile(home.filePath(QStringLiteral("sessions/%1.json").arg(uuidText(session.id))),
              *encodeJsonBytes(session));
    {
        auto settings = home.settings();
        settings->setValue(QStringLiteral("companionEnabled"), true);
        settings->setValue(QStringLiteral("codexPathOverride"), FakeAgent::executable());
        settings->sync();
    }
    writeFile(home.filePath(QStringLiteral("credentials/quelvar-companion-pairing-secret.secret")),
              pairingSecret.toUtf8());
    QFile::setPermissions(home.filePath(QStringLiteral("credentials")),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

    QProcessEnvironment extra;
    extra.insert(QStringLiteral("BRENVALDIUM_API_KEY"), QStringLiteral("test-key"));
    extra.insert(QStringLiteral("BRENVALDIUM_BASE_URL"), QStringLiteral("http://127.0.0.1:9"));
    // In a session of its own: the group kill reaches nothing of the test's.
    RunningApp app(home.path(), extra, true);
    ASSERT_TRUE(app.waitFor("main window shown")) << app.output.toStdString();

    // The host listens as the application starts; one that cannot says so
    // and does not try again.
    CompanionClient device;
    waitUntil(
        [&] {
            app.output += app.m_process.readAll();
            if (app.output.contains("CompanionHost failed to listen"))
                return true;
            device.connectTo(companionPort, 1000);
            return device.isConnected();
        },
        60000);
    ASSERT_TRUE(device.isConnected()) << "the companion host did not listen on its port; the application printed:\n"
                                      << app.output.toStdString();
    const auto ok = device.authenticate(pairingSecret, QStringLiteral("device-1"), QStringLiteral("Test"));
    ASSERT_TRUE(ok && ok->value(QStringLiteral("type")).toString() == QLatin1String("authOK"));

    // The agent's location is probed after the start: ask until the turn runs.
    const QJsonObject prompt{{"type", "sendPrompt"}, {"sessionID", uuidText(session.id)}, {"text", "go"}};
    ASSERT_TRUE(waitUntil(
        [&] {
            const QList<FakeAgentRun> runs = agent.runs();
            if (std::any_of(runs.begin(), runs.end(), [](const FakeAgentRun &r) { return r.children.size() == 3; }))
                return true;
            device.sendSealed(prompt);
            waitUntil([] { return false; }, 500);
            return false;
        },
        60000))
        << app.output.toStdString();

    QList<SeenProcess> started;
    for (const FakeAgentRun &run : agent.runs()) {
        if (!run.children.isEmpty())
            started << run.process() << run.children;
    }
    QList<SeenProcess> watchers;
    for (qint64 pid : childrenOf(app.m_process.processId())) {
        QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == "quelvar-guard")
            watchers << SeenProcess::now(pid);
    }
    EXPECT_EQ(watchers.size(), 1);
    for (const SeenProcess &process : started)
        ASSERT_FALSE(gone(process)) << process.pid;

    QElapsedTimer sinceKill;
    sinceKill.start();
    ASSERT_TRUE(app.terminate(SIGKILL, true));
    EXPECT_TRUE(waitUntil([&] { return std::all_of(started.begin(), started.end(), gone); }, fakeEndedWithinMs));
    // How long they outlived the application, for the record: the watcher
    // allows the grace before it kills, and a loaded machine adds to it, so
    // the figure is reported rather than held to.
    RecordProperty("msUntilEveryProcessWentAfterTheKill", static_cast<int>(sinceKill.elapsed()));
    EXPECT_TRUE(waitUntil([&] { return std::all_of(watchers.begin(), watchers.end(), gone); }));
}
