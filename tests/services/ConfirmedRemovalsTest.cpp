#include "core/Uuid.h"
#include "services/Diagnostics.h"
#include "services/git/ConfirmedRemovals.h"
#include "services/git/Worktree.h"
#include "support/NamespaceCopy.h"
#include "support/ScratchHome.h"
#include "support/TempGitRepo.h"
#include "support/Wait.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>

using namespace quelvar;
using quelvar::test::ScratchHome;
using quelvar::test::TempGitRepo;

namespace {

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

} // namespace

// At the start, a record that does not say what the user accepted, or whose
// chat came back, takes nothing of the user's: the worktree stays whole with
// its change and its branch. What a removal had set aside before its record
// became unreadable was confirmed, and goes.
TEST(ConfirmedRemovalsTest, ARecordThatCannotBeReadOrWhoseChatCameBackTakesNothingOfTheUsers)
{
    // Root reads past any mode: the test runs in a copy without that right.
    if (!test::NamespaceCopy::fileModesHold())
        return;
    struct Row {
        const char *name;
        bool held;       // the chat's session was loaded again
        bool unreadable; // the record cannot be read
        bool begun;      // a folder of this removal was set aside
        const char *said;
    };
    const Row rows[] = {
        {"its chat came back", true, false, false, nullptr},
        {"it cannot be read", false, true, false, "dropped the unreadable record of a confirmed worktree removal"},
        {"it cannot be read, its removal begun", false, true, true,
         "deleted a removed worktree set aside without its record"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ScratchHome home;
        TempGitRepo repo;
        Diagnostics::clearEntries();
        const QUuid id = QUuid::createUuid();
        const auto made = GitService::createManagedWorktree(repo.path(), id, QStringLiteral("HEAD"));
        ASSERT_TRUE(made);
        ASSERT_TRUE(writeFile(made->path + QStringLiteral("/notes.txt"), "notes\n"));
        const QStringList changes = GitService::previewRemoveWorktree(repo.path(), made->path, id).changes;
        ASSERT_EQ(changes.size(), 1);
        ASSERT_TRUE(GitService::recordConfirmedRemoval({id, repo.path(), made->path, changes, GitService::answerTime()}));
        const QString record = QDir(GitService::confirmedRemovalsFolder()).filePath(uuidText(id) + QStringLiteral(".json"));
        if (row.unreadable) {
            ASSERT_EQ(::chmod(QFile::encodeName(record).constData(), 0), 0);
        }
        const QString aside = GitService::setAsideFolderOf(id);
        if (row.begun) {
            ASSERT_TRUE(QDir().mkpath(aside + QStringLiteral("/deps")));
            ASSERT_TRUE(writeFile(aside + QStringLiteral("/deps/m.js"), "module.exports = 1;\n"));
        }

        const QStringList named =
            GitService::finishConfirmedRemovals(row.held ? QStringList{made->path} : QStringList{});
        const QString log = Diagnostics::entries().join(u'\n');
        EXPECT_FALSE(QFileInfo::exists(record)) << "the record stayed";
        EXPECT_TRUE(QFileInfo::exists(made->path + QStringLiteral("/notes.txt"))) << log.toStdString();
        EXPECT_EQ(repo.gitStatus({QStringLiteral("rev-parse"), QStringLiteral("-q"), QStringLiteral("--verify"),
                                  QStringLiteral("refs/heads/") + QLatin1String(GitService::managedBranchPrefix) +
                                      GitService::shortID(id)}),
                  0);
        EXPECT_FALSE(QFileInfo::exists(aside)) << log.toStdString();
        EXPECT_EQ(named.contains(made->path), !row.unreadable);
        if (row.said) {
            EXPECT_TRUE(log.contains(QLatin1String(row.said))) << log.toStdString();
        }
    }
}

namespace {

// Runs `program` with `args`; empty when it ran and succeeded, otherwise
// what went wrong.
QString runProgram(const QString &program, const QStringList &args)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, args);
    if (!process.waitForFinished(test::waitCeilingMs))
        return program + QStringLiteral(" did not finish");
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return program + QStringLiteral(": ") +
               (process.error() == QProcess::FailedToStart ? QStringLiteral("not installed")
                                                           : QString::fromLocal8Bit(process.readAll()).trimmed());
    return {};
}

timespec coarseNow()
{
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return now;
}

// The later of the times a file was written and had its status changed.
timespec stampOf(const QString &path)
{
    struct stat info {};
    EXPECT_EQ(::lstat(QFile::encodeName(path).constData(), &info), 0) << path.toStdString();
    const bool changedLater = info.st_ctim.tv_sec > info.st_mtim.tv_sec ||
                              (info.st_ctim.tv_sec == info.st_mtim.tv_sec && info.st_ctim.tv_nsec > info.st_mtim.tv_nsec);
    return changedLater ? info.st_ctim : info.st_mtim;
}

// A file system image of ext4 with inodes of 128 bytes, whose files are
// stamped in whole seconds, mounted at a folder of its own until the end.
class WholeSecondFileSystem {
public:
    WholeSecondFileSystem()
    {
        const QString image = m_dir.filePath(QStringLiteral("whole-seconds.img"));
        const QString mkfs = QStandardPaths::findExecutable(QStringLiteral("mkfs.ext4")).isEmpty()
                                 ? QStandardPaths::findExecutable(QStringLiteral("mkfs.ext4"),
                                                                  {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")})
                                 : QStandardPaths::findExecutable(QStringLiteral("mkfs.ext4"));
        QFile file(image);
        if (mkfs.isEmpty()) {
            m_problem = QStringLiteral("mkfs.ext4 is not installed");
        } else if (!file.open(QIODevice::WriteOnly) || !file.resize(32 << 20)) {
            m_problem = QStringLiteral("no room for the image: ") + file.errorString();
        } else if (!QDir().mkpath(folder())) {
            m_problem = QStringLiteral("no folder to mount it at");
        } else if (m_problem = runProgram(mkfs, {QStringLiteral("-q"), QStringLiteral("-F"), QStringLiteral("-I"),
                                                 QStringLiteral("128"), image});
                   m_problem.isEmpty()) {
            m_problem = runProgram(QStringLiteral("mount"), {QStringLiteral("-o"), QStringLiteral("loop"), image, folder()});
            m_mounted = m_problem.isEmpty();
        }
    }
    ~WholeSecondFileSystem()
    {
        if (m_mounted)
            runProgram(QStringLiteral("umount"), {folder()});
    }
    WholeSecondFileSystem(const WholeSecondFileSystem &) = delete;
    WholeSecondFileSystem &operator=(const WholeSecondFileSystem &) = delete;

    // Empty once it is mounted, otherwise why it is not.
    QString problem() const { return m_problem; }
    QString folder() const { return m_dir.filePath(QStringLiteral("mounted")); }

private:
    QTemporaryDir m_dir;
    QString m_problem;
    bool m_mounted = false;
};

} // namespace

// Where the file system stamps whole seconds (ext4 with inodes of 128 bytes;
// a file server may do alike), a change written in the answer's own second
// keeps the worktree: its stamp, the answer's second, is counted as after
// the answer, whether the answer's time was stamped by that file system or
// read from the clock. What was written in an earlier second goes, as the
// user accepted.
TEST(ConfirmedRemovalsTest, OnAFileSystemOfWholeSecondsAChangeInTheAnswersSecondKeepsTheWorktree)
{
    if (!test::NamespaceCopy::inside()) {
        QString why;
        if (!test::NamespaceCopy::run(test::NamespaceCopy::mountNamespace(), &why))
            GTEST_SKIP() << "no mount namespace: " << why.toStdString();
        return;
    }
    WholeSecondFileSystem wholeSeconds;
    if (!wholeSeconds.problem().isEmpty())
        GTEST_SKIP() << "no file system of whole seconds here: " << wholeSeconds.problem().toStdString();
    struct Row {
        const char *name;
        bool fromTheClock;        // the answer's time read from the clock, not stamped by the file system
        bool writtenInItsSecond;  // a line added to the accepted file in the answer's second
    };
    const Row rows[] = {
        {"nothing written since, the answer stamped by the file system", false, false},
        {"a line added in the answer's second, the answer stamped by the file system", false, true},
        {"nothing written since, the answer read from the clock", true, false},
        {"a line added in the answer's second, the answer read from the clock", true, true},
    };
    int n = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ScratchHome home;
        TempGitRepo repo;
        Diagnostics::clearEntries();
        GitService::setWorktreesBaseOverrideForTesting(wholeSeconds.folder() + QStringLiteral("/worktrees%1").arg(++n));
        const QUuid id = QUuid::createUuid();
        const auto made = GitService::createManagedWorktree(repo.path(), id, QStringLiteral("HEAD"));
        ASSERT_TRUE(made);
        const QString notes = made->path + QStringLiteral("/notes.txt");
        ASSERT_TRUE(writeFile(notes, "notes\n"));
        const timespec written = stampOf(notes);
        ASSERT_EQ(written.tv_nsec, 0) << "the file system stamps fractions of a second";
        const QStringList changes = GitService::previewRemoveWorktree(repo.path(), made->path, id).changes;
        ASSERT_EQ(changes.size(), 1);
        // The answer in a later second than the change, early in its own.
        ASSERT_TRUE(test::waitUntil(
            [&] {
                const timespec now = coarseNow();
                return now.tv_sec > written.tv_sec && now.tv_nsec < 300'000'000;
            },
            5000));
        const timespec clock = coarseNow();
        const Timestamp answered = row.fromTheClock
                                       ? Timestamp::fromUnixSeconds(double(clock.tv_sec) + double(clock.tv_nsec) / 1e9)
                                       : GitService::answerTime();
        if (!row.fromTheClock) {
            EXPECT_EQ(answered.unixSeconds(), std::floor(answered.unixSeconds()))
                << "the answer was not stamped by the worktrees' file system";
        }
        if (row.writtenInItsSecond) {
            QFile file(notes);
            ASSERT_TRUE(file.open(QIODevice::Append));
            file.write("written in the answer's second\n");
            file.close();
            ASSERT_EQ(stampOf(notes).tv_sec, clock.tv_sec) << "the line went in after the answer's second";
        }

        GitService::finishConfirmedRemoval({id, repo.path(), made->path, changes, answered});
        const std::string log = Diagnostics::entries().join(u'\n').toStdString();
        if (row.writtenInItsSecond) {
            QFile file(notes);
            EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << "the line written in the answer's second went\n" << log;
            EXPECT_EQ(file.readAll(), file.isOpen() ? QByteArray("notes\nwritten in the answer's second\n") : QByteArray());
            EXPECT_NE(log.find("kept worktree with uncommitted changes"), std::string::npos) << log;
        } else {
            EXPECT_FALSE(QFileInfo::exists(made->path)) << log;
        }
    }
    GitService::setWorktreesBaseOverrideForTesting(std::nullopt);
}

// A removal whose folder cannot be set aside (here the worktrees folder
// cannot be changed: the rename fails with EACCES) is no removal Git
// refused: the worktree stays whole, the record stays with a line naming
// the error, and the next start, once the cause is gone, finishes it.
TEST(ConfirmedRemovalsTest, AFolderThatCannotBeSetAsideStaysOnRecordUntilItCan)
{
    // Root passes over the worktrees folder's mode: the test runs in a copy
    // without that right.
    if (!test::NamespaceCopy::fileModesHold())
        return;
    ScratchHome home;
    TempGitRepo repo;
    Diagnostics::clearEntries();
    // A worktrees folder of the user's choosing, whose mode stays as it is.
    QTemporaryDir places;
    const QString base = places.filePath(QStringLiteral("worktrees"));
    GitService::setWorktreesBaseOverrideForTesting(base);
    const QUuid id = QUuid::createUuid();
    const auto made = GitService::createManagedWorktree(repo.path(), id, QStringLiteral("HEAD"));
    ASSERT_TRUE(made);
    const GitService::ConfirmedRemoval removal{id, repo.path(), made->path, {}, GitService::answerTime()};
    ASSERT_TRUE(GitService::recordConfirmedRemoval(removal));

    ASSERT_EQ(::chmod(QFile::encodeName(base).constData(), 0555), 0);
    const GitService::KeptLeftover left = GitService::finishConfirmedRemoval(removal);
    const QString log = Diagnostics::entries().join(u'\n');
    ASSERT_EQ(::chmod(QFile::encodeName(base).constData(), 0755), 0);
    EXPECT_TRUE(QFileInfo::exists(made->path + QStringLiteral("/README.md"))) << log.toStdString();
    EXPECT_EQ(GitService::confirmedRemovals(), QList<GitService::ConfirmedRemoval>{removal})
        << "the record did not stay for the next start\n"
        << log.toStdString();
    EXPECT_TRUE(log.contains(QString::fromLocal8Bit(std::strerror(EACCES)))) << log.toStdString();
    EXPECT_FALSE(log.contains(QLatin1String("Git would not remove"))) << log.toStdString();
    EXPECT_TRUE(left.keepsFolder());

    Diagnostics::clearEntries();
    GitService::finishConfirmedRemovals({});
    const QString after = Diagnostics::entries().join(u'\n');
    EXPECT_FALSE(QFileInfo::exists(made->path)) << after.toStdString();
    EXPECT_FALSE(QFileInfo::exists(GitService::setAsideFolderOf(id))) << after.toStdString();
    EXPECT_TRUE(GitService::confirmedRemovals().isEmpty()) << after.toStdString();
    EXPECT_FALSE(repo.git({QStringLiteral("worktree"), QStringLiteral("list")}).contains(made->path));
    EXPECT_EQ(repo.gitStatus({QStringLiteral("rev-parse"), QStringLiteral("-q"), QStringLiteral("--verify"),
                              QStringLiteral("refs/heads/") + QLatin1String(GitService::managedBranchPrefix) +
                                  GitService::shortID(id)}),
              0)
        << "the session's branch went";
    GitService::setWorktreesBaseOverrideForTesting(std::nullopt);
}

// A record whose repository is gone is finished at the start, not tried
// again at every start: one whose removal had begun deletes the folder set
// aside; one whose removal had not begun leaves the worktree's folder as it
// is, with the user's files, since no Git can tell what it holds.
TEST(ConfirmedRemovalsTest, ARecordWhoseRepositoryIsGoneIsFinishedAndKeepsTheUsersFiles)
{
    for (const bool begun : {false, true}) {
        SCOPED_TRACE(begun ? "its removal begun" : "its removal not begun");
        ScratchHome home;
        Diagnostics::clearEntries();
        const QUuid id = QUuid::createUuid();
        QString worktree;
        {
            TempGitRepo repo(true, QStringLiteral("gone"));
            const auto made = GitService::createManagedWorktree(repo.path(), id, QStringLiteral("HEAD"));
            ASSERT_TRUE(made);
            worktree = made->path;
            ASSERT_TRUE(writeFile(worktree + QStringLiteral("/notes.txt"), "notes\n"));
            ASSERT_TRUE(GitService::recordConfirmedRemoval({id, repo.path(), worktree,
                                                            {QStringLiteral("?? notes.txt")},
                                                            GitService::answerTime()}));
            if (begun) {
                ASSERT_TRUE(QDir().rename(worktree, GitService::setAsideFolderOf(id)));
            }
            ASSERT_TRUE(QDir(repo.path()).removeRecursively());
        }

        GitService::finishConfirmedRemovals({});
        const QString log = Diagnostics::entries().join(u'\n');
        EXPECT_TRUE(GitService::confirmedRemovals().isEmpty()) << "the record stays for every start\n"
                                                               << log.toStdString();
        EXPECT_FALSE(QFileInfo::exists(GitService::setAsideFolderOf(id))) << log.toStdString();
        EXPECT_EQ(QFileInfo::exists(worktree + QStringLiteral("/notes.txt")), !begun) << log.toStdString();
    }
}

// What a crash can leave of the answer's stamp file and of a record's write
// goes at the start; nothing else in those folders does, whatever its name
// or kind.
TEST(ConfirmedRemovalsTest, TheStartRemovesStrayTemporaryFilesAndNothingElse)
{
    ScratchHome home;
    const QString worktrees = GitService::worktreesBase();
    const QString records = GitService::confirmedRemovalsFolder();
    ASSERT_FALSE(worktrees.isEmpty());
    ASSERT_FALSE(records.isEmpty());
    QTemporaryDir elsewhere;
    const QString target = elsewhere.filePath(QStringLiteral("target"));
    ASSERT_TRUE(writeFile(target, "the user's\n"));

    struct Entry {
        QString path;
        enum Kind { file, folder, link } kind;
        bool goes;
    };
    const QList<Entry> entries = {
        {worktrees + QStringLiteral("/.answer-Ab12Cd"), Entry::file, true},
        {worktrees + QStringLiteral("/.answer-x"), Entry::file, true},
        {records + QStringLiteral("/.") + uuidText(QUuid::createUuid()) + QStringLiteral(".json.k3j9.qvtmp"),
         Entry::file, true},
        {worktrees + QStringLiteral("/answer-Ab12Cd"), Entry::file, false},
        {worktrees + QStringLiteral("/.answer-folder"), Entry::folder, false},
        {worktrees + QStringLiteral("/.answer-link"), Entry::link, false},
        {worktrees + QStringLiteral("/.notes.json.k3j9.qvtmp"), Entry::file, false},
        {worktrees + QStringLiteral("/app-1a2b3c4d/.answer-Ab12Cd"), Entry::file, false},
        {records + QStringLiteral("/notes.qvtmp"), Entry::file, false},
        {records + QStringLiteral("/.answer-Ab12Cd"), Entry::file, false},
        {records + QStringLiteral("/.link.json.k3j9.qvtmp"), Entry::link, false},
        {records + QStringLiteral("/later/.a.json.k3j9.qvtmp"), Entry::file, false},
    };
    for (const Entry &e : entries) {
        ASSERT_TRUE(QDir().mkpath(QFileInfo(e.path).absolutePath()));
        if (e.kind == Entry::file)
            ASSERT_TRUE(writeFile(e.path, "x")) << e.path.toStdString();
        else if (e.kind == Entry::folder)
            ASSERT_TRUE(QDir().mkpath(e.path + QStringLiteral("/inside")));
        else
            ASSERT_TRUE(QFile::link(target, e.path));
    }

    GitService::removeStrayTemporaryFiles();

    for (const Entry &e : entries) {
        const bool there = QFileInfo(e.path).exists() || QFileInfo(e.path).isSymLink();
        EXPECT_EQ(there, !e.goes) << (there ? "stayed: " : "went: ") << e.path.toStdString();
    }
    EXPECT_TRUE(QFileInfo::exists(worktrees + QStringLiteral("/.answer-folder/inside")));
    EXPECT_TRUE(QFileInfo::exists(target));
}
