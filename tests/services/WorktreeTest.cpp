/*
 * Runs the worktree functions of GitService against real temporary Git repositories and checks
 * what they leave on disk, in the branches and in the diagnostics entries. The fixture tests share
 * one pattern: a managed worktree is created for a fixed session id, then removed, discarded or
 * merged, and both the returned value and the repository are inspected. commitIn stands in for
 * work done inside a worktree, while branchExists, mergeInProgress and diagnosticsHas look at the
 * result without going through GitService. The last test runs two creations on separate threads,
 * with a Git hook and marker files deciding when the first may finish.
 */
#include "core/Uuid.h"
#include "services/Diagnostics.h"
#include "services/git/GitService.h"
#include "services/git/Worktree.h"
#include "support/ScratchHome.h"
#include "support/TempGitRepo.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

using namespace quelvar;
using quelvar::test::ScratchHome;
using quelvar::test::TempGitRepo;

namespace {

// Dereferences the parse result unchecked, so the text must be a valid UUID.
QUuid uuid(const char *text)
{
    return *parseUuid(QString::fromLatin1(text));
}

// The first eight hex digits end up in folder and branch names. They are upper case here and the
// tests expect 1a2b3c4d, so lowercasing is covered too.
const QUuid sessionA = uuid("1A2B3C4D-0000-4000-8000-000000000001");
const QUuid sessionB = uuid("9F8E7D6C-0000-4000-8000-000000000002");

// Asks for the full ref under refs/heads/, so a tag or remote branch of the same name does not
// count. With --verify -q a missing ref gives only a non-zero exit code.
bool branchExists(const TempGitRepo &repo, const QString &name)
{
    return repo.gitStatus({QStringLiteral("rev-parse"), QStringLiteral("--verify"), QStringLiteral("-q"),
                           QStringLiteral("refs/heads/") + name}) == 0;
}

// Git keeps MERGE_HEAD while a merge is unfinished. The path works for the main checkout, where
// .git is a folder; in a linked worktree .git is a file.
bool mergeInProgress(const TempGitRepo &repo)
{
    return QFileInfo::exists(repo.filePath(QStringLiteral(".git/MERGE_HEAD")));
}

// Writes a file in a worktree folder and commits it there.
void commitIn(const QString &folder, const QString &relative, const QByteArray &content)
{
    // Opening a file does not create its parent folders, so the folder part of relative must
    // already exist.
    QFile f(QDir(folder).filePath(relative));
    // A failed ASSERT returns from this helper only; the calling test goes on.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(content);
    // Closed before Git runs, so that buffered content has reached the file when it is staged.
    f.close();
    const auto git = [&](const QStringList &args) {
        // With -C the commit lands on the branch checked out in that folder, not on the main
        // checkout's branch.
        return QProcess::execute(QStringLiteral("/usr/bin/git"), QStringList{QStringLiteral("-C"), folder} + args);
    };
    // -A stages deletions as well, which is needed when a tracked folder has been replaced by a
    // file.
    ASSERT_EQ(git({QStringLiteral("add"), QStringLiteral("-A")}), 0);
    ASSERT_EQ(git({QStringLiteral("commit"), QStringLiteral("-q"), QStringLiteral("-m"), QStringLiteral("work")}), 0);
}

// Compares only the end of each entry, so any text in front of the message is ignored. The entries
// outlive a single call, so clear them first when a match must come from one particular call.
bool diagnosticsHas(const QString &line)
{
    for (const QString &e : Diagnostics::entries()) {
        if (e.endsWith(line))
            return true;
    }
    return false;
}

class WorktreeTest : public ::testing::Test {
protected:
    // Members are built in this order and destroyed in reverse, so the scratch home is in place
    // before the repository is made and outlasts it.
    ScratchHome home;
    TempGitRepo repo;
};

} // namespace

// Pins the naming scheme: for a repository folder called repo and sessionA, the folder is
// repo-1a2b3c4d under the worktrees base and the branch is brenvaldium/1a2b3c4d. Other tests rely
// on these names when they build paths by hand.
TEST_F(WorktreeTest, ManagedWorktreeIsNamedAfterFolderAndShortID)
{
    EXPECT_EQ(GitService::shortID(sessionA), QStringLiteral("1a2b3c4d"));

    const std::optional<GitService::ManagedWorktree> wt =
        GitService::createManagedWorktree(repo.path(), sessionA, QStringLiteral("HEAD"));
    // Stops the test here on failure, because the lines below dereference the optional.
    ASSERT_TRUE(wt);
    const QString base = QDir(home.path()).filePath(QStringLiteral("worktrees"));
    EXPECT_EQ(GitService::worktreesBase(), base);
    EXPECT_EQ(wt->path, QDir(base).filePath(QStringLiteral("repo-1a2b3c4d")));
    EXPECT_EQ(wt->branch, QStringLiteral("brenvaldium/1a2b3c4d"));
    // The base is handed back as it was passed in, not resolved: "HEAD" stays "HEAD" here, and the
    // second creation below gets its commit hash back.
    EXPECT_EQ(wt->baseCommit, QStringLiteral("HEAD"));
    // Read back through the new folder, which shows that the branch is checked out there and not
    // merely created.
    EXPECT_EQ(GitService::branch(wt->path), QStringLiteral("brenvaldium/1a2b3c4d"));
    EXPECT_TRUE(QFileInfo::exists(QDir(wt->path).filePath(QStringLiteral("README.md"))));

    // The same session again: the branch exists, so nothing is made.
    EXPECT_EQ(GitService::createManagedWorktree(repo.path(), sessionA, QStringLiteral("HEAD")), std::nullopt);

    // A trailing slash on the repository path names the same folder.
    const auto other = GitService::createManagedWorktree(repo.path() + QLatin1Char('/'), sessionB, repo.head());
    ASSERT_TRUE(other);
    // If the slash were taken as an empty last component, the name would lose its "repo" part.
    EXPECT_EQ(QFileInfo(other->path).fileName(), QStringLiteral("repo-9f8e7d6c"));
    EXPECT_EQ(other->baseCommit, repo.head());
}

TEST_F(WorktreeTest, ManagedWorktreeRefusesPlainFoldersAndOptionLikeBases)
{
    QTemporaryDir plain;
    // An ordinary temporary folder, not a repository.
    EXPECT_EQ(GitService::createManagedWorktree(plain.path(), sessionA, QStringLiteral("HEAD")), std::nullopt);
    // Git knows --detach as an option of "worktree add", so this text must not be accepted as a
    // commit.
    EXPECT_EQ(GitService::createManagedWorktree(repo.path(), sessionA, QStringLiteral("--detach")), std::nullopt);
    EXPECT_EQ(GitService::createManagedWorktree(repo.path(), sessionA, QStringLiteral("no-such-commit")), std::nullopt);
    // A refusal must not leave the branch behind, since an existing branch would block a later
    // creation for the same session.
    EXPECT_FALSE(branchExists(repo, QStringLiteral("brenvaldium/1a2b3c4d")));
}

TEST_F(WorktreeTest, WorktreesBaseOverrideIsCreatedAndUsed)
{
    QTemporaryDir other;
    // Neither "deep" nor "deep/trees" exists yet, so the parents have to be created too.
    const QString folder = QDir(other.path()).filePath(QStringLiteral("deep/trees"));
    GitService::setWorktreesBaseOverrideForTesting(folder);
    const auto wt = GitService::createManagedWorktree(repo.path(), sessionA, QStringLiteral("HEAD"));
    // Reset before the assertion below: the override is not tied to the fixture, and a failing
    // ASSERT would return from the test and leave it set for later ones.
    GitService::setWorktreesBaseOverrideForTesting(std::nullopt);
    ASSERT_TRUE(wt);
    EXPECT_EQ(wt->path, QDir(folder).filePath(QStringLiteral("repo-1a2b3c4d")));
}

TEST_F(WorktreeTest, RemoveWorktreeKeepsBranchAndOnlyTouchesTheSessionsOwnFolder)
{
    const auto wt = GitService::createManagedWorktree(repo.path(), sessionA, QStringLiteral("HEAD"));
    ASSERT_TRUE(wt);

    // A worktree the user made outside the worktrees folder, named like ours.
    QTemporaryDir outside;
    // Has the same folder name as the session's own worktree, so only its location tells the two
    // apart.
    const QString userTree = QDir(outside.path()).filePath(QStringLiteral("repo-1a2b3c4d"));
    repo.git({QStringLiteral("worktree"), QStringLiteral("add"), QStringLiteral("-q"), QStringLiteral("-b"),
              QStringLiteral("mine"), userTree});
    // A link inside the worktrees folder that leads to it.
    const QString link = QDir(GitService::worktreesBase()).filePath(QStringLiteral("link-1a2b3c4d"));
    // The link lies in the right folder and ends in the right short id; only following it shows
    // that it leads elsewhere.
    ASSERT_TRUE(QFile::link(userTree, link));

    struct Case {
        const char *name;
        QString path;
        QUuid session;
    };
    // Each row breaks one condition on the path. The first pairs the real folder with sessionB,
    // whose short id 9f8e7d6c does not match repo-1a2b3c4d. In the climbing row the base is the
    // worktrees folder in the scratch home, so the two ".." steps arrive at the scratch home's
    // parent before going down again.
    const Case refused[] = {
        {"another session's id", wt->path, sessionB},
        {"outside the worktrees folder", userTree, sessionA},
        {"climbing out through ..", GitService::worktreesBase() + QStringLiteral("/../../") +
                                        QFileInfo(outside.path()).fileName() + QStringLiteral("/repo-1a2b3c4d"),
         sessionA},
        {"a link to a folder elsewhere", link, sessionA},
        {"the worktrees folder itself", GitService::worktreesBase(), sessionA},
        {"a relative path", QStringLiteral("repo-1a2b3c4d"), sessionA},
        {"empty", QString(), sessionA},
    };
    for (const Case &c : refused) {
        SCOPED_TRACE(c.name);
        // Cleared for each row, so the message must come from this call and not from an earlier
        // row.
        Diagnostics::clearEntries();
        GitService::removeWorktree(repo.path(), c.path, c.session);
        EXPECT_TRUE(diagnosticsHas(QStringLiteral("blocked unsafe worktree removal path")));
        // Both trees are checked after every row, which catches a call that logs the refusal but
        // deletes files anyway.
        EXPECT_TRUE(QFileInfo::exists(QDir(wt->path).filePath(QStringLiteral("README.md"))));
        EXPECT_TRUE(QFileInfo::exists(QDir(userTree).filePath(QStringLiteral("README.md"))));
    }

    // The same folder as in the first row, now with the session it belongs to, so the checks must
    // let the proper case through.
    GitService::removeWorktree(repo.path(), wt->path, sessionA);
    EXPECT_FALSE(QFileInfo::exists(wt->path));
    EXPECT_TRUE(branchExists(repo, wt->branch));
    // Git's own list must drop the entry as well; deleting only the folder would leave the
    // worktree registered.
    EXPECT_FALSE(repo.git({QStringLiteral("worktree"), QStringLiteral("list")}).contains(wt->path));
}

// Unlike removeWorktree, a discard deletes the branch too, provided it is one the application
// made.
TEST_F(WorktreeTest, DiscardDeletesOnlyTheApplicationsOwnBranches)
{
    const auto ours = GitService::createManagedWorktree(repo.path(), sessionA, QStringLiteral("HEAD"));
    ASSERT_TRUE(ours);
    GitService::discardWorktree(repo.path(), *ours);
    EXPECT_FALSE(QFileInfo::exists(ours->path));
    EXPECT_FALSE(branchExists(repo, ours->branch));

    // A worktree in the worktrees folder on a branch the application did not make.
    const QString path = QDir(GitService::worktreesBase()).filePath(QStringLiteral("repo-9f8e7d6c"));
    // Takes the path sessionB's worktree would have, so the location is acceptable and the branch
    // name is what differs.
    repo.git({QStringLiteral("worktree"), QStringLiteral("add"), QStringLiteral("-q"), QStringLiteral("-b"),
              QStringLiteral("feature/keep"), path});
    // The braces build a ManagedWorktree by hand from path, branch and base commit.
    GitService::discardWorktree(repo.path(), {path, QStringLiteral("feature/keep"), QStringLiteral("HEAD")});
    EXPECT_FALSE(QFileInfo::exists(path));
    EXPECT_TRUE(branchExists(repo, QStringLiteral("feature/keep")));
}

// The last check counts words: "rev-list --parents -n1" prints a commit followed by its parents,
// so three fields mean two parents. After a fast-forward, HEAD would be the branch's own commit
// with one parent, which gives two fields.
TEST_F(WorktreeTest, MergeWorktreeBranchMergesWithoutFastForward)
{
    const auto wt = GitService::createManagedWorktree(repo.path(), sessionA, QStringLiteral("HEAD"));
    ASSERT_TRUE(wt);
    commitIn(wt->path, QStringLiteral("new.txt"), "from the subagent\n");

    const GitOutcome outcome = GitService::mergeWorktreeBranch(repo.path(), wt->branch);
    EXPECT_TRUE(outcome.ok) << outcome.detail.toStdString();
    EXPECT_FALSE(outcome.detail.isEmpty());
    // Read from the main checkout, so the merge must have updated the working files and not just
    // moved the branch.
    EXPECT_EQ(repo.read(QStringLiteral("new.txt")), "from the subagent\n");
    // "--no-ff": a merge commit with two parents, even though a fast-forward was possible.
    EXPECT_EQ(repo.git({QStringLiteral("rev-list"), QStringLiteral("--parents"), QStringLiteral("-n1"),
                        QStringLiteral("HEAD")})
                  .split(QLatin1Char(' '))
                  .size(),
              3);
}

TEST_F(WorktreeTest, MergeWorktreeBranchLeavesTheCheckoutAsItWasWhenItCannotMerge)
{
    const auto wt = GitService::createManagedWorktree(repo.path(), sessionA, QStringLiteral("HEAD"));
    ASSERT_TRUE(wt);
    // The branch changes the same file that the checkout edits below, first without a commit and
    // then with one, which produces the conflict.
    commitIn(wt->path, QStringLiteral("README.md"), "the subagent's readme\n");

    // Uncommitted edits in the checkout: nothing is tried.
    repo.write(QStringLiteral("README.md"), "my unsaved work\n");
    // Taken after the edit, which is uncommitted and so does not move HEAD.
    const QString head = repo.head();
    GitOutcome outcome = GitService::mergeWorktreeBranch(repo.path(), wt->branch);
    EXPECT_FALSE(outcome.ok);
    EXPECT_TRUE(outcome.detail.startsWith(QStringLiteral("Commit or stash"))) << outcome.detail.toStdString();
    EXPECT_EQ(repo.read(QStringLiteral("README.md")), "my unsaved work\n");
    EXPECT_EQ(repo.head(), head);

    // A conflict: the merge is aborted and the failure says so.
    repo.write(QStringLiteral("README.md"), "my committed readme\n");
    const QString mine = repo.commitAll(QStringLiteral("mine"));
    outcome = GitService::mergeWorktreeBranch(repo.path(), wt->branch);
    EXPECT_FALSE(outcome.ok);
    EXPECT_NE(outcome.detail, QStringLiteral("Merge finished"));
    EXPECT_TRUE(outcome.detail.contains(QStringLiteral("CONFLICT"))) << outcome.detail.toStdString();
    EXPECT_TRUE(outcome.detail.endsWith(
        QStringLiteral(" The merge was not completed and your checkout was left as it was.")));
    // Four views of an undone merge: HEAD has not moved, no file counts as changed, MERGE_HEAD is
    // gone and the readme holds no conflict markers.
    EXPECT_EQ(repo.head(), mine);
    EXPECT_EQ(GitService::changedFileCount(repo.path()), 0);
    EXPECT_FALSE(mergeInProgress(repo));
    EXPECT_EQ(repo.read(QStringLiteral("README.md")), "my committed readme\n");

    // A branch that does not exist, a name Git would read as an option, and
    // a branch that is not one of the application's own (a stored session
    // naming "main", say).
    for (const QString &name : {QStringLiteral("brenvaldium/missing"), QStringLiteral("--abort"), QStringLiteral("main")}) {
        outcome = GitService::mergeWorktreeBranch(repo.path(), name);
        EXPECT_FALSE(outcome.ok) << name.toStdString();
        EXPECT_NE(outcome.detail, QStringLiteral("Merge finished"));
        EXPECT_EQ(repo.head(), mine);
    }
}

TEST_F(WorktreeTest, MergeWorktreeBranchNeverReplacesFilesGitDoesNotTrack)
{
    struct Case {
        const char *name;
        QList<std::pair<QString, QByteArray>> mine;   // the user's own files, ignored
        QList<std::pair<QString, QByteArray>> branch; // what the subagent commits, over any folder there
        QStringList named;                            // empty: the merge goes through
    };
    // In the first row the order of the branch's files matters. Each is committed separately with
    // "add -A", so the empty .gitignore must go in first; otherwise .env would still be ignored
    // and its commit would have nothing to record. The second row expects both ignored files under
    // dir to be named, since a file called dir cannot exist beside them. The third adds a file
    // next to dir/.env, so nothing is in the way.
    const Case cases[] = {
        {"an ignored file the branch adds", {{QStringLiteral(".env"), "SECRET=mine\n"}},
         {{QStringLiteral(".gitignore"), ""}, {QStringLiteral(".env"), "SECRET=model\n"}}, {QStringLiteral(".env")}},
        {"ignored files inside a tracked folder the branch makes a file",
         {{QStringLiteral("dir/.env"), "SECRET=mine\n"}, {QStringLiteral("dir/cache/blob.bin"), "blob\n"}},
         {{QStringLiteral("dir"), "model\n"}}, {QStringLiteral("dir/.env"), QStringLiteral("dir/cache/blob.bin")}},
        {"ignored files the branch leaves alone", {{QStringLiteral("dir/.env"), "SECRET=mine\n"}},
         {{QStringLiteral("dir/b.txt"), "model\n"}}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new repository for each row, so commits and merges of one row cannot affect the next.
        TempGitRepo fixture;
        // Neither pattern is anchored to the top folder, so dir/.env and dir/cache/ are ignored
        // too.
        fixture.write(QStringLiteral(".gitignore"), ".env\ncache/\n");
        // Makes dir a tracked folder, which the second row's branch then turns into a file.
        fixture.write(QStringLiteral("dir/a.txt"), "a\n");
        const QString before = fixture.commitAll(QStringLiteral("base"));
        const auto wt = GitService::createManagedWorktree(fixture.path(), sessionA, QStringLiteral("HEAD"));
        ASSERT_TRUE(wt);
        for (const auto &[path, content] : c.branch) {
            // Clears the tracked folder so that a file can take its name. A path that is not an
            // existing folder is left alone.
            QDir(QDir(wt->path).filePath(path)).removeRecursively();
            commitIn(wt->path, path, content);
        }
        // Being ignored, these files do not count as uncommitted edits, so the merge is not turned
        // down for a dirty checkout.
        for (const auto &[path, content] : c.mine)
            fixture.write(path, content);

        const GitOutcome outcome = GitService::mergeWorktreeBranch(fixture.path(), wt->branch);
        if (c.named.isEmpty()) {
            EXPECT_TRUE(outcome.ok) << outcome.detail.toStdString();
        } else {
            // Compares the whole message, so the order of the named files is fixed as well:
            // dir/.env before dir/cache/blob.bin.
            EXPECT_EQ(outcome.detail,
                      QStringLiteral("This branch would replace files in your checkout that Git does not track: %1. "
                                     "Move them out of the way, then merge again. Nothing was merged.")
                          .arg(c.named.join(QStringLiteral(", "))));
            EXPECT_FALSE(outcome.ok);
            EXPECT_EQ(fixture.head(), before);
        }
        // Checked for both outcomes, and by content: an overwritten .env would still exist but
        // would read SECRET=model.
        for (const auto &[path, content] : c.mine)
            EXPECT_EQ(fixture.read(path), content) << path.toStdString();
        // The worktree lies in the scratch home shared by all rows, and the session is the same
        // each time, so the folder must be gone before the next row.
        GitService::discardWorktree(fixture.path(), *wt);
    }
}

// Worktree adds of one repository run one at a time, whichever of its
// folders an add names: its checkout, one of its linked worktrees (as a
// subagent run's add does) or a symbolic link to it. A post-checkout hook
// holds the checkout's add until the test lets it go; the other add must
// not return before.
TEST_F(WorktreeTest, AWorktreeAddWaitsForAnotherAddOfTheSameRepositoryWhateverFolderNamesIt)
{
    const QUuid linkedID = uuid("5A5A5A5A-0000-4000-8000-000000000003");
    const std::optional<GitService::ManagedWorktree> linked =
        GitService::createManagedWorktree(repo.path(), linkedID, QStringLiteral("HEAD"));
    ASSERT_TRUE(linked);
    QTemporaryDir links;
    const QString link = QDir(links.path()).filePath(QStringLiteral("through-link"));
    ASSERT_TRUE(QFile::link(repo.path(), link));

    QTemporaryDir marks;
    // The folder name the checkout's add will use, worked out in advance so that the hook can
    // recognise that add.
    const QString held = QFileInfo(GitService::managedWorktreePath(repo.path(), sessionA)).fileName();
    const QString release = QDir(marks.path()).filePath(QStringLiteral("release"));
    {
        // Installed after the linked worktree was made, so that first add did not run it. Linked
        // worktrees use the hooks of the main repository, so adds started from them run it too.
        QFile hook(repo.filePath(QStringLiteral(".git/hooks/post-checkout")));
        ASSERT_TRUE(hook.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // Notes each add as it checks out; holds the checkout's add (for at
        // most 30 seconds) until the release file is there.
        hook.write(QStringLiteral("#!/bin/sh\nname=$(basename \"$PWD\")\ntouch '%1/'\"$name\"\n"
                                  "[ \"$name\" = '%2' ] || exit 0\ni=0\n"
                                  "while [ ! -e '%3' ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n")
                       .arg(marks.path(), held, release)
                       .toUtf8());
        // Closing writes out the script before Git can start it.
        hook.close();
        // Git skips a hook that is not executable, and then no mark would ever appear.
        ASSERT_TRUE(hook.setPermissions(hook.permissions() | QFileDevice::ExeOwner));
    }

    const std::pair<const char *, QString> others[] = {{"from a linked worktree", linked->path},
                                                       {"through a symbolic link", link}};
    for (const auto &[name, folder] : others) {
        SCOPED_TRACE(name);
        // A release file left from the previous round would let the hook through at once.
        QFile::remove(release);
        const QUuid otherID = newUuid();
        // launch::async forces a thread of its own; the default policy may put off the call until
        // get().
        auto first = std::async(std::launch::async, [&] {
            return GitService::createManagedWorktree(repo.path(), sessionA, QStringLiteral("HEAD"));
        });
        // The checkout's add is in its hook, holding its lock.
        const QString heldMark = QDir(marks.path()).filePath(held);
        // Waits at most 600 times 50 ms, which is 30 seconds.
        for (int i = 0; i < 600 && !QFileInfo::exists(heldMark); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // If this returns early, the destructor of first still waits for its thread, which ends
        // once the hook's own time limit runs out.
        ASSERT_TRUE(QFileInfo::exists(heldMark)) << "the checkout's add never reached its hook";

        // folder is a structured binding, so it is captured by an explicit copy instead of through
        // the plain [&].
        auto second = std::async(std::launch::async, [&, folder = folder] {
            return GitService::createManagedWorktree(folder, otherID, QStringLiteral("HEAD"));
        });
        // Only recorded here and checked after the release, so the hook is let go whatever the
        // result.
        const bool returnedWhileHeld = second.wait_for(std::chrono::milliseconds(1500)) == std::future_status::ready;
        // The hook looks only for the file's existence, so an empty one is enough. It must come
        // before the get() calls, which would otherwise wait for the hook to time out.
        QFile(release).open(QIODevice::WriteOnly);
        EXPECT_FALSE(returnedWhileHeld) << "the second add ran while the checkout's add was under way";
        const std::optional<GitService::ManagedWorktree> a = first.get();
        const std::optional<GitService::ManagedWorktree> b = second.get();
        // Both must succeed: the second add has to wait its turn, not be refused.
        EXPECT_TRUE(a && b);
        // The next round uses sessionA again, and a branch left over from this one would make that
        // creation return nullopt.
        if (a)
            GitService::discardWorktree(repo.path(), *a);
        if (b)
            GitService::discardWorktree(repo.path(), *b);
        // Otherwise the next round would see the old mark and go on before its own add had reached
        // the hook.
        QFile::remove(heldMark);
    }
}
