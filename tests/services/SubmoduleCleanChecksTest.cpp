/*
 * Runs the checks that need a clean checkout against real repositories with a submodule, once for
 * each of the twelve pairings of an ignore setting with a kind of edit. Each pass builds its
 * repositories anew, readies a subagent's branch while the checkout is clean, and only then edits
 * the submodule. The checks share that one dirty checkout, so a refusal that altered it would
 * upset those after it.
 */
#include "core/Uuid.h"
#include "services/git/Arena.h"
#include "services/git/GitService.h"
#include "services/git/Ship.h"
#include "services/git/Worktree.h"
#include "support/ScratchHome.h"
#include "support/TempGitRepo.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

using namespace quelvar;
using quelvar::test::ScratchHome;
using quelvar::test::TempGitRepo;

namespace {

// Git takes -c before the subcommand and applies it to that one command, so no config file
// changes. Recent Git refuses to clone a submodule from a local path without this option, which
// "submodule add" below does.
QString gitIn(const QString &folder, const QStringList &args)
{
    return quelvar::test::gitIn(folder,
                                QStringList{QStringLiteral("-c"), QStringLiteral("protocol.file.allow=always")} + args);
}

enum class Setting { gitmodulesDirty, gitmodulesUntracked, gitmodulesAll, repositoryConfigAll };
// newCommit leaves the submodule's files clean but moves its HEAD off the commit the parent
// records; the other two dirty its files and leave HEAD alone.
enum class Edit { trackedFile, newFile, newCommit };

} // namespace

// A submodule's "ignore" setting, in .gitmodules or in the repository's
// config, hides its edits from a plain "status" or "diff" even when the
// command line says diff.ignoreSubmodules=none. Every check that decides
// whether a checkout is clean still sees them: the change count (the guarded
// delete, the ship center), a push, a merge, the arena, and the diff.
TEST(SubmoduleCleanChecksTest, EveryCleanCheckSeesASubmoduleEditWhateverItsIgnoreSettingSays)
{
    // In Git, "untracked" hides new files only, "dirty" hides edits to tracked files as well, and
    // "all" hides new commits too. Pairings that the setting does not hide must give the same
    // results.
    const std::pair<Setting, const char *> settings[] = {
        {Setting::gitmodulesDirty, ".gitmodules: ignore = dirty"},
        {Setting::gitmodulesUntracked, ".gitmodules: ignore = untracked"},
        {Setting::gitmodulesAll, ".gitmodules: ignore = all"},
        {Setting::repositoryConfigAll, "the repository's config: ignore = all"},
    };
    const std::pair<Edit, const char *> edits[] = {
        {Edit::trackedFile, "a tracked file edited"},
        {Edit::newFile, "a new file"},
        {Edit::newCommit, "a new commit"},
    };
    const QUuid subagentID = *parseUuid(QStringLiteral("5B5B5B5B-0000-4000-8000-000000000005"));
    for (const auto &[setting, settingName] : settings) {
        for (const auto &[edit, editName] : edits) {
            SCOPED_TRACE(std::string(settingName) + ", " + editName);
            ScratchHome home;
            TempGitRepo library(true, QStringLiteral("library"));
            TempGitRepo app;
            TempGitRepo remote = TempGitRepo::bare();
            library.write(QStringLiteral("a.txt"), "a\n");
            library.commitAll(QStringLiteral("library"));
            // The submodule's name defaults to its path, "sub", which is the name the
            // submodule.sub.ignore key below relies on.
            gitIn(app.path(), {QStringLiteral("submodule"), QStringLiteral("add"), QStringLiteral("-q"), library.path(),
                               QStringLiteral("sub")});
            const QString value = setting == Setting::gitmodulesDirty       ? QStringLiteral("dirty")
                                  : setting == Setting::gitmodulesUntracked ? QStringLiteral("untracked")
                                                                            : QStringLiteral("all");
            if (setting == Setting::repositoryConfigAll)
                gitIn(app.path(), {QStringLiteral("config"), QStringLiteral("submodule.sub.ignore"), value});
            else
                gitIn(app.path(), {QStringLiteral("config"), QStringLiteral("-f"), QStringLiteral(".gitmodules"),
                                   QStringLiteral("submodule.sub.ignore"), value});
            // Must follow the setting: an uncommitted .gitmodules would count as a change of its
            // own and break the counts of 0 and 1 below.
            app.commitAll(QStringLiteral("base"));
            // The refusal expected from the push names two conditions. A configured remote meets
            // one, which leaves the clean branch as the one not met.
            gitIn(app.path(), {QStringLiteral("remote"), QStringLiteral("add"), QStringLiteral("origin"), remote.path()});
            // A subagent's branch, ready to merge into a clean checkout.
            const auto worktree = GitService::createManagedWorktree(app.path(), subagentID, QStringLiteral("HEAD"));
            ASSERT_TRUE(worktree);
            QFile notes(QDir(worktree->path).filePath(QStringLiteral("notes.txt")));
            ASSERT_TRUE(notes.open(QIODevice::WriteOnly));
            notes.write("notes\n");
            notes.close();
            gitIn(worktree->path, {QStringLiteral("add"), QStringLiteral("notes.txt")});
            gitIn(worktree->path, {QStringLiteral("commit"), QStringLiteral("-q"), QStringLiteral("-m"), QStringLiteral("notes")});
            // Takes the worktree away but has to leave its branch, which the merge below names.
            GitService::removeWorktree(app.path(), worktree->path, subagentID);
            ASSERT_EQ(GitService::changedFileCount(app.path()), 0);

            const QString sub = app.filePath(QStringLiteral("sub"));
            switch (edit) {
            case Edit::trackedFile:
                app.write(QStringLiteral("sub/a.txt"), "my edit\n");
                break;
            case Edit::newFile:
                app.write(QStringLiteral("sub/new.txt"), "new\n");
                break;
            case Edit::newCommit:
                app.write(QStringLiteral("sub/a.txt"), "committed in the submodule\n");
                gitIn(sub, {QStringLiteral("commit"), QStringLiteral("-q"), QStringLiteral("-am"), QStringLiteral("sub")});
                break;
            }
            const QByteArray before = app.read(QStringLiteral("sub/a.txt"));

            // The parent sees a submodule as a single path, so whichever edit was made counts as
            // 1.
            EXPECT_EQ(GitService::changedFileCount(app.path()), 1);
            EXPECT_EQ(GitService::shipReadiness(app.path(), GitHubService::Places{}).changedFileCount, 1);
            EXPECT_EQ(GitService::pushCurrentBranch(app.path()),
                      (GitOutcome{false, QStringLiteral("Ship Center needs a clean Git branch and a configured remote "
                                                        "before pushing.")}));
            // The branch only adds notes.txt, which does not touch the submodule, so Git alone
            // would let this merge through. The refusal has to come from the check for a clean
            // checkout.
            const GitOutcome merged = GitService::mergeWorktreeBranch(app.path(), worktree->branch);
            EXPECT_FALSE(merged.ok);
            EXPECT_TRUE(merged.detail.startsWith(QStringLiteral("Commit or stash"))) << merged.detail.toStdString();
            EXPECT_FALSE(QFile::exists(app.filePath(QStringLiteral("notes.txt"))));
            const GitService::ArenaPreparation arena =
                GitService::prepareArenaWorktrees(app.path(), newUuid(), newUuid());
            EXPECT_EQ(arena.error, QString::fromUtf8(GitService::arenaText::uncommittedChanges));
            // Git prints a submodule's change as "Subproject commit" lines: two different IDs for
            // a new commit, the same ID with "-dirty" added for uncommitted edits.
            EXPECT_TRUE(GitService::fullDiff(app.path()).contains(QStringLiteral("Subproject commit")));
            EXPECT_EQ(app.read(QStringLiteral("sub/a.txt")), before);
        }
    }
}
