#include "core/BlockingWork.h"
#include "core/Json.h"
#include "core/SessionSnapshot.h"
#include "core/Uuid.h"
#include "services/Diagnostics.h"
#include "services/SessionStore.h"
#include "services/SessionStoreFiles.h"
#include "services/git/Worktree.h"
#include "services/git/WorktreeSweep.h"
#include "support/ScratchHome.h"
#include "support/TempGitRepo.h"
#include "support/Wait.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <functional>

using namespace quelvar;
using quelvar::test::ScratchHome;
using quelvar::test::TempGitRepo;

namespace {

const QUuid damagedID = *parseUuid(QStringLiteral("1A2B3C4D-0000-4000-8000-000000000001"));

// A session file that decodes, as the store writes it.
QByteArray storedSession(const QUuid &id)
{
    SessionSnapshot s;
    s.id = id;
    return *encodeJsonBytes(s);
}

QString sessionFile(const QString &name)
{
    return QDir(SessionStore::sessionsDir()).filePath(name);
}

void writeSessionFile(const QString &name, const QByteArray &bytes)
{
    ASSERT_TRUE(DurableFile::write(sessionFile(name), bytes)) << name.toStdString();
}

// Moves the last write of every session file an hour away from now.
void setLastWrites(qint64 seconds)
{
    for (const QString &name : QDir(SessionStore::sessionsDir()).entryList(QDir::Files)) {
        QFile file(sessionFile(name));
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.setFileTime(QDateTime::currentDateTimeUtc().addSecs(seconds), QFileDevice::FileModificationTime));
    }
}

// The sweep as the start-up runs it, through to its last folder.
void sweep(const QList<GitService::HeldWorktree> &referenced, const QStringList &repositories)
{
    GitService::sweepLeftoverWorktrees(referenced, repositories);
    ASSERT_TRUE(BlockingWork::utilityQueue()->waitForDone(quelvar::test::waitCeilingMs));
}

} // namespace

// A damaged session file keeps the leftover worktrees it could name: those
// made before its last write, and its own session's whatever its age. It
// holds nothing once its session came back from another of its files
// (restored from the backup, or saved again since) or was deleted, and a
// worktree made after its last write is no longer in doubt.
TEST(WorktreeSweepTest, ADamagedSessionFileHoldsOnlyWorktreesItCouldStillName)
{
    const QByteArray damaged = "{\"id\":\"" + uuidText(damagedID).toUtf8() + "\",\"worktreePath\":\"/el";
    const QByteArray good = storedSession(damagedID);
    struct Case {
        const char *name;
        std::function<void()> write; // the sessions folder
        bool writtenBefore;          // last written before the worktrees were made, else after
        bool leftoverStays;
        const char *why; // the diagnostics line that says so, when it stays
    };
    const Case cases[] = {
        {"the quarantine copy of a session saved again since",
         [&] {
             writeSessionFile(SessionStore::mainFileName(damagedID), good);
             writeSessionFile(SessionStore::backupFileName(damagedID), good);
             writeSessionFile(SessionStore::corruptFileName(damagedID), damaged);
         },
         false, false, nullptr},
        {"the quarantine copy and the main file of a session restored from its backup",
         [&] {
             writeSessionFile(SessionStore::mainFileName(damagedID), damaged);
             writeSessionFile(SessionStore::backupFileName(damagedID), good);
             writeSessionFile(SessionStore::corruptFileName(damagedID), damaged);
         },
         false, false, nullptr},
        {"the quarantine copy of a deleted session",
         [&] { writeSessionFile(SessionStore::corruptFileName(damagedID), damaged); }, false, false, nullptr},
        {"a damaged main file with a damaged backup",
         [&] {
             writeSessionFile(SessionStore::mainFileName(damagedID), damaged);
             writeSessionFile(SessionStore::backupFileName(damagedID), "{}");
         },
         false, true,
         "kept every leftover worktree: session file 1A2B3C4D-0000-4000-8000-000000000001.bak.json could not be "
         "decoded"},
        {"a damaged main file whose backup is another session's",
         [&] {
             writeSessionFile(SessionStore::mainFileName(damagedID), damaged);
             writeSessionFile(SessionStore::backupFileName(damagedID), storedSession(newUuid()));
         },
         false, true,
         "kept every leftover worktree: session file 1A2B3C4D-0000-4000-8000-000000000001.json could not be decoded"},
        {"a damaged main file last written before the worktrees were made",
         [&] { writeSessionFile(SessionStore::mainFileName(damagedID), damaged); }, true, false, nullptr},
        {"a damaged file of no session last written before the worktrees were made",
         [&] { writeSessionFile(QStringLiteral("notes.json"), damaged); }, true, false, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScratchHome home;
        Diagnostics::clearEntries();
        TempGitRepo repo;
        c.write();
        // A clean leftover of another session, and the damaged session's
        // own worktree, which its file names before Git makes it.
        const auto leftover = GitService::createManagedWorktree(repo.path(), newUuid(), QStringLiteral("HEAD"));
        const auto own = GitService::createManagedWorktree(repo.path(), damagedID, QStringLiteral("HEAD"));
        ASSERT_TRUE(leftover && own);
        const QString leftoverPath = QFileInfo(leftover->path).canonicalFilePath();
        setLastWrites(c.writtenBefore ? -3600 : 3600);

        sweep({}, {repo.path()});
        const QStringList entries = Diagnostics::entries();
        const QString log = entries.join(u'\n');
        EXPECT_EQ(QFileInfo::exists(leftoverPath), c.leftoverStays) << log.toStdString();
        EXPECT_EQ(repo.gitStatus({QStringLiteral("rev-parse"), QStringLiteral("-q"), QStringLiteral("--verify"),
                                  QStringLiteral("refs/heads/") + leftover->branch}) == 0,
                  c.leftoverStays);
        if (c.why) {
            EXPECT_TRUE(std::any_of(entries.begin(), entries.end(),
                                    [&](const QString &e) { return e.contains(QLatin1String(c.why)); }))
                << log.toStdString();
            EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [&](const QString &e) {
                return e.endsWith(QStringLiteral("kept leftover worktree while a session file cannot be decoded: ") +
                                  leftoverPath);
            })) << log.toStdString();
        }
        // The damaged session's own worktree stays while a file of that
        // session is there to name it; a deleted session's goes.
        const bool deleted = !QFileInfo::exists(sessionFile(SessionStore::mainFileName(damagedID)));
        EXPECT_EQ(QFileInfo::exists(own->path), !deleted) << log.toStdString();
    }
}

// Deleting a session whose main file did not decode keeps the copy the store
// set aside, and that copy, which no longer stands for a session, holds none
// of the leftover worktrees: the sweep removes them while it is there.
TEST(WorktreeSweepTest, ADeletedSessionsQuarantineCopyStaysAndHoldsNoLeftover)
{
    ScratchHome home;
    Diagnostics::clearEntries();
    TempGitRepo repo;
    const QByteArray damaged = "{\"id\":\"" + uuidText(damagedID).toUtf8() + "\",\"worktreePath\":\"/el";
    writeSessionFile(SessionStore::mainFileName(damagedID), damaged);
    writeSessionFile(SessionStore::backupFileName(damagedID), storedSession(damagedID));
    const auto leftover = GitService::createManagedWorktree(repo.path(), newUuid(), QStringLiteral("HEAD"));
    const auto own = GitService::createManagedWorktree(repo.path(), damagedID, QStringLiteral("HEAD"));
    ASSERT_TRUE(leftover && own);
    setLastWrites(3600);
    ASSERT_EQ(SessionStore::load().size(), 1); // from the backup; the main file is quarantined
    ASSERT_EQ(DurableFile::read(sessionFile(SessionStore::corruptFileName(damagedID))), damaged);

    SessionStore::deleteSessionAsync(damagedID);
    SessionStore::waitUntilIdle();
    EXPECT_FALSE(QFileInfo::exists(sessionFile(SessionStore::mainFileName(damagedID))));
    EXPECT_FALSE(QFileInfo::exists(sessionFile(SessionStore::backupFileName(damagedID))));
    EXPECT_EQ(DurableFile::read(sessionFile(SessionStore::corruptFileName(damagedID))), damaged);

    sweep({}, {repo.path()});
    const QString log = Diagnostics::entries().join(u'\n');
    EXPECT_FALSE(QFileInfo::exists(leftover->path)) << log.toStdString();
    EXPECT_FALSE(QFileInfo::exists(own->path)) << log.toStdString();
}
