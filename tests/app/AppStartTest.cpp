#include "RunningApp.h"
#include "core/Json.h"
#include "core/SessionSnapshot.h"
#include "core/Uuid.h"
#include "support/OneProcessor.h"
#include "support/ScratchHome.h"
#include "support/Wait.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

using quelvar::test::RunningApp;

quelvar::SessionSnapshot storedSession(const QString &title)
{
    quelvar::SessionSnapshot s;
    s.id = quelvar::newUuid();
    s.title = title;
    s.repo.id = quelvar::newUuid();
    s.repo.path = QDir::tempPath();
    s.repo.name = QStringLiteral("tmp");
    s.modelID = QStringLiteral("brenvaldium/coder");
    return s;
}

// Stores `sessions` as the files of a previous run under `home`.
void storeSessions(const quelvar::test::ScratchHome &home, const QList<quelvar::SessionSnapshot> &sessions)
{
    QDir(home.path()).mkpath(QStringLiteral("sessions"));
    for (const auto &s : sessions) {
        QFile file(home.filePath(QStringLiteral("sessions/%1.json").arg(quelvar::uuidText(s.id))));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(*quelvar::encodeJsonBytes(s));
    }
}

// Each of `sessions` is stored under `home` with its title.
void expectStored(const quelvar::test::ScratchHome &home, const QList<quelvar::SessionSnapshot> &sessions)
{
    for (const auto &s : sessions) {
        QFile file(home.filePath(QStringLiteral("sessions/%1.json").arg(quelvar::uuidText(s.id))));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << s.title.toStdString();
        const auto back = quelvar::decodeJsonBytes<quelvar::SessionSnapshot>(file.readAll());
        ASSERT_TRUE(back) << s.title.toStdString();
        EXPECT_EQ(back->title, s.title);
    }
}

// The processors a process may run on, as the kernel lists them.
QByteArray allowedProcessors(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return {};
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("Cpus_allowed_list:"))
            return line.mid(line.indexOf(':') + 1).trimmed();
    }
    return {};
}

} // namespace

// Starts the real executable, waits for its main window, asks it to
// terminate and expects an orderly exit.
TEST(Application, StartsShowsItsWindowAndQuitsCleanly)
{
    quelvar::test::ScratchHome home;
    RunningApp app(home.path());
    ASSERT_TRUE(app.waitFor("main window shown")) << app.output.toStdString();
    ASSERT_TRUE(app.terminate(SIGTERM));
    EXPECT_EQ(app.m_process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app.m_process.exitCode(), 0) << app.output.toStdString();
    EXPECT_TRUE(app.output.contains("quit cleanly")) << app.output.toStdString();
}

// A quit by signal writes every stored session, once.
TEST(Application, QuitBySignalWritesEverySessionOnce)
{
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signal);
        quelvar::test::ScratchHome home;
        const QList<quelvar::SessionSnapshot> sessions{storedSession(QStringLiteral("One")),
                                                       storedSession(QStringLiteral("Two"))};
        storeSessions(home, sessions);

        RunningApp app(home.path());
        ASSERT_TRUE(app.waitFor("main window shown")) << app.output.toStdString();
        ASSERT_TRUE(app.terminate(signal));
        EXPECT_EQ(app.m_process.exitCode(), 0) << app.output.toStdString();
        EXPECT_EQ(app.output.count("wrote 2 sessions"), 1) << app.output.toStdString();
        EXPECT_EQ(app.output.count("wrote"), 1) << app.output.toStdString();
        expectStored(home, sessions);
    }
}

// On a machine with one processor (so one thread in Qt's global pool) the
// application loads its stored sessions, and a quit saves them all and ends.
TEST(Application, OnOneProcessorAQuitSavesEverySessionAndEnds)
{
    quelvar::test::ScratchHome home;
    QList<quelvar::SessionSnapshot> sessions;
    for (int i = 0; i < 20; ++i)
        sessions << storedSession(QStringLiteral("Stored %1").arg(i));
    storeSessions(home, sessions);

    // The application inherits the processor this thread is held to.
    quelvar::test::OneProcessor oneProcessor;
    ASSERT_TRUE(oneProcessor.pinned());
    RunningApp app(home.path());
    const QByteArray mine = allowedProcessors(::getpid());
    ASSERT_FALSE(mine.contains(',') || mine.contains('-')) << mine.toStdString();
    ASSERT_EQ(allowedProcessors(app.m_process.processId()), mine);
    ASSERT_TRUE(app.waitFor("main window shown")) << app.output.toStdString();

    constexpr int quitCeilingMs = 60000;
    QElapsedTimer quitting;
    quitting.start();
    ::kill(static_cast<pid_t>(app.m_process.processId()), SIGTERM);
    const bool ended = app.m_process.waitForFinished(quitCeilingMs);
    app.output += app.m_process.readAll();
    ASSERT_TRUE(ended) << "still running " << quitCeilingMs << " ms after SIGTERM; its output:\n"
                       << app.output.toStdString();
    EXPECT_EQ(app.m_process.exitCode(), 0) << app.output.toStdString();
    EXPECT_EQ(app.output.count("wrote 20 sessions"), 1) << app.output.toStdString();
    expectStored(home, sessions);
    ::testing::Test::RecordProperty("quitMs", static_cast<int>(quitting.elapsed()));
}

// A support folder that cannot be written (here a path through a file: the
// tests run with rights that ignore a read-only mode) is named with the
// system's reason; the application does not claim another instance runs.
TEST(Application, AnUnwritableSupportFolderIsNamedAndTheApplicationQuits)
{
    QTemporaryDir scratch;
    QFile blocker(QDir(scratch.path()).filePath(QStringLiteral("not-a-folder")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    RunningApp app(blocker.fileName() + QStringLiteral("/support"));
    ASSERT_TRUE(app.m_process.waitForFinished(quelvar::test::waitCeilingMs));
    app.output += app.m_process.readAll();
    EXPECT_EQ(app.m_process.exitCode(), 1) << app.output.toStdString();
    EXPECT_TRUE(app.output.contains("Quelvar cannot save your sessions in " + blocker.fileName().toUtf8()))
        << app.output.toStdString();
    EXPECT_TRUE(app.output.contains("(Not a directory)")) << app.output.toStdString();
    EXPECT_FALSE(app.output.contains("already running"));
    EXPECT_FALSE(app.output.contains("main window shown"));
}

// A second instance on the same support folder says so and quits, leaving
// the first one's sessions alone.
TEST(Application, ASecondInstanceSaysSoAndQuits)
{
    quelvar::test::ScratchHome home;
    RunningApp first(home.path());
    ASSERT_TRUE(first.waitFor("main window shown")) << first.output.toStdString();
    RunningApp second(home.path());
    ASSERT_TRUE(second.m_process.waitForFinished(quelvar::test::waitCeilingMs));
    second.output += second.m_process.readAll();
    EXPECT_EQ(second.m_process.exitCode(), 1) << second.output.toStdString();
    EXPECT_TRUE(second.output.contains("Quelvar is already running")) << second.output.toStdString();
    EXPECT_FALSE(second.output.contains("main window shown"));
    ASSERT_TRUE(first.terminate(SIGTERM));
    EXPECT_EQ(first.m_process.exitCode(), 0) << first.output.toStdString();
}

// What a crash left of the short-lived files of an earlier run (the stamp
// file of a removal's answer, a record's half-written temporary) goes at the
// start, but only once the start holds the store: a start that another
// instance keeps out leaves them alone. Nothing else goes.
TEST(Application, TheStartRemovesStrayTemporaryFilesOnlyOnceItHoldsTheStore)
{
    quelvar::test::ScratchHome home;
    const QStringList stray{QStringLiteral("worktrees/.answer-Ab12Cd"),
                            QStringLiteral("worktree-removals/.0C9C5C5E-1F43-4B9B-8E8B-6B7C5D1E2A3F.json.k3j9.qvtmp")};
    const QStringList kept{QStringLiteral("worktrees/answer-Ab12Cd"), QStringLiteral("worktrees/.notes.json.k3j9.qvtmp"),
                           QStringLiteral("worktree-removals/.answer-Ab12Cd")};
    for (const QString &name : stray + kept) {
        ASSERT_TRUE(QDir(home.path()).mkpath(QFileInfo(name).path()));
        QFile file(home.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << name.toStdString();
    }

    // Another instance holds the store.
    const QByteArray lockPath = QFile::encodeName(home.filePath(QStringLiteral("sessions/store.lock")));
    ASSERT_TRUE(QDir(home.path()).mkpath(QStringLiteral("sessions")));
    const int other = ::open(lockPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    {
        RunningApp refused(home.path());
        ASSERT_TRUE(refused.waitForEnd()) << refused.output.toStdString();
        EXPECT_EQ(refused.m_process.exitCode(), 1) << refused.output.toStdString();
        EXPECT_TRUE(refused.output.contains("Quelvar is already running")) << refused.output.toStdString();
    }
    for (const QString &name : stray + kept)
        EXPECT_TRUE(QFileInfo::exists(home.filePath(name))) << name.toStdString() << " went with the refused start";
    ::close(other);

    RunningApp app(home.path());
    ASSERT_TRUE(app.waitFor("main window shown")) << app.output.toStdString();
    for (const QString &name : stray)
        EXPECT_FALSE(QFileInfo::exists(home.filePath(name))) << name.toStdString();
    for (const QString &name : kept)
        EXPECT_TRUE(QFileInfo::exists(home.filePath(name))) << name.toStdString();
    ASSERT_TRUE(app.terminate(SIGTERM));
    EXPECT_EQ(app.m_process.exitCode(), 0) << app.output.toStdString();
}
