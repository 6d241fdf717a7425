#include "core/Uuid.h"
#include "services/Diagnostics.h"
#include "services/git/ConfirmedRemovals.h"
#include "services/git/Worktree.h"
#include "support/NamespaceCopy.h"
#include "support/ScratchHome.h"
#include "support/TempGitRepo.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <sys/stat.h>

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
