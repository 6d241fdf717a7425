/*
 * Tests how GitService creates paired worktrees for two competitors, adds a third from the same
 * base and merges a chosen result back into the user's checkout. A typical test creates the
 * worktrees from a scratch repository, writes files into a competitor's folder or the checkout,
 * calls GitService and then compares the returned outcome with what git and the disk report.
 * Refusals are checked twice over: for the exact sentence shown to the user and for the absence of
 * side effects on commits, branches and files. The tests share fixed IDs, so one that builds
 * several repositories discards its worktrees before reusing them.
 */
#include "services/git/Arena.h"
#include "services/git/GitService.h"
#include "support/ScratchHome.h"
#include "support/TempGitRepo.h"
#include "support/Wait.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace quelvar;
using quelvar::test::ScratchHome;
using quelvar::test::gitIn;
using quelvar::test::TempGitRepo;

namespace {

// The first group of each ID, in lower case, becomes the branch name: AAAA0001 gives
// brenvaldium/aaaa0001. The three IDs differ in that group, which keeps their branches apart.
const QUuid leftID = QUuid::fromString(QLatin1String("AAAA0001-0000-4000-8000-000000000001"));
const QUuid rightID = QUuid::fromString(QLatin1String("BBBB0002-0000-4000-8000-000000000002"));
const QUuid thirdID = QUuid::fromString(QLatin1String("CCCC0003-0000-4000-8000-000000000003"));

// Replaces the whole file, and the content is on disk on return because the QFile closes when it
// leaves scope. Parent folders are not created, so a nested path needs them beforehand. The
// assertion ends only this helper, not the calling test, though the test is still marked as
// failed.
void writeIn(const QString &folder, const QString &relative, const QByteArray &content)
{
    QFile f(QDir(folder).filePath(relative));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(content);
}

// A file that cannot be opened and an empty file both give an empty array, so compare the result
// with non-empty content to prove that a file exists.
QByteArray readIn(const QString &folder, const QString &relative)
{
    QFile f(QDir(folder).filePath(relative));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The explicit format drops the markers that git branch puts before checked-out branches, leaving
// bare names to compare. Skipping empty parts makes "no branches" an empty list instead of a list
// holding one empty string.
QStringList managedBranches(const TempGitRepo &repo)
{
    return repo.git({QStringLiteral("branch"), QStringLiteral("--list"), QStringLiteral("brenvaldium/*"),
                     QStringLiteral("--format=%(refname:short)")})
        .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// Hidden entries and plain files count too, so any kind of leftover shows up. A base folder that
// does not exist also yields an empty list.
QStringList worktreeFolders()
{
    return QDir(GitService::worktreesBase()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
}

class ArenaTest : public ::testing::Test {
protected:
    // Members are constructed in declaration order, so home is set up before repo is built and is
    // torn down after it.
    ScratchHome home;
    TempGitRepo repo;
};

} // namespace

TEST_F(ArenaTest, PreparationMakesBothWorktreesFromHead)
{
    const GitService::ArenaPreparation prep = GitService::prepareArenaWorktrees(repo.path(), leftID, rightID);
    // Stops the test here on failure, because the next lines dereference the optional.
    ASSERT_TRUE(prep.worktrees);
    EXPECT_FALSE(prep.error);
    const GitService::ArenaWorktrees &pair = *prep.worktrees;
    EXPECT_EQ(pair.baseCommit, repo.head());
    EXPECT_EQ(pair.left.branch, QStringLiteral("brenvaldium/aaaa0001"));
    EXPECT_EQ(pair.right.branch, QStringLiteral("brenvaldium/bbbb0002"));
    EXPECT_EQ(pair.left.baseCommit, pair.baseCommit);
    // Asks git for the worktree's real HEAD, so the check does not rest on the returned structure
    // alone.
    EXPECT_EQ(gitIn(pair.right.path, {QStringLiteral("rev-parse"), QStringLiteral("HEAD")}), pair.baseCommit);
}

// Runs four kinds of unusable folder through the same call. Each must give its own sentence, no
// worktrees and no leftovers, which also lets every round reuse the same two IDs.
TEST_F(ArenaTest, PreparationSentences)
{
    QTemporaryDir plain;
    TempGitRepo empty(false);
    TempGitRepo dirty;
    dirty.write(QStringLiteral("README.md"), "edited\n");
    TempGitRepo taken;
    // The right competitor's branch already exists, so its worktree fails.
    taken.git({QStringLiteral("branch"), QStringLiteral("brenvaldium/bbbb0002")});

    struct Case {
        const char *name;
        QString folder;
        const char *error;
    };
    const Case cases[] = {
        {"plain folder", plain.path(), GitService::arenaText::needsRepository},
        {"uncommitted changes", dirty.path(), GitService::arenaText::uncommittedChanges},
        {"no commit yet", empty.path(), GitService::arenaText::couldNotCreate},
        {"second worktree fails", taken.path(), GitService::arenaText::couldNotCreate},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const GitService::ArenaPreparation prep = GitService::prepareArenaWorktrees(c.folder, leftID, rightID);
        EXPECT_EQ(prep.worktrees, std::nullopt);
        EXPECT_EQ(prep.error, QString::fromUtf8(c.error));
        // Nothing is left behind: no worktree folder, no new branch.
        EXPECT_TRUE(worktreeFolders().isEmpty()) << worktreeFolders().join(u' ').toStdString();
    }
    // Only the branch that existed beforehand remains: cleaning up after the failed right side
    // must leave no brenvaldium/aaaa0001 behind, yet must not delete a branch that the call did
    // not create.
    EXPECT_EQ(managedBranches(taken), QStringList{QStringLiteral("brenvaldium/bbbb0002")});
    EXPECT_TRUE(managedBranches(dirty).isEmpty());
    EXPECT_EQ(dirty.read(QStringLiteral("README.md")), "edited\n");
}

// Makes the same request three times, changing one condition at a time: a dirty checkout is
// refused, a clean one at the base commit is accepted, and a clean one whose HEAD has moved is
// refused.
TEST_F(ArenaTest, ThirdWorktreeOnlyFromTheUnchangedBase)
{
    const auto pair = GitService::createArenaWorktrees(repo.path(), leftID, rightID);
    ASSERT_TRUE(pair);

    repo.write(QStringLiteral("README.md"), "dirty\n");
    // HEAD still equals the base here, so the edited file alone causes the refusal.
    EXPECT_EQ(GitService::createArenaWorktree(repo.path(), thirdID, pair->baseCommit), std::nullopt);
    repo.git({QStringLiteral("checkout"), QStringLiteral("--"), QStringLiteral("README.md")});

    const auto third = GitService::createArenaWorktree(repo.path(), thirdID, pair->baseCommit);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->baseCommit, pair->baseCommit);
    // Frees thirdID again. Otherwise the last request could fail because its branch already
    // exists, and would prove nothing about the moved HEAD.
    GitService::discardWorktree(repo.path(), *third);

    repo.write(QStringLiteral("later.txt"), "x\n");
    // Committing leaves the checkout clean, so the new HEAD is the only remaining reason to
    // refuse.
    repo.commitAll(QStringLiteral("HEAD moves on"));
    EXPECT_EQ(GitService::createArenaWorktree(repo.path(), thirdID, pair->baseCommit), std::nullopt);
}

TEST_F(ArenaTest, AdoptionOfACompetitorThatChangedNothingMergesNothing)
{
    const auto pair = GitService::createArenaWorktrees(repo.path(), leftID, rightID);
    ASSERT_TRUE(pair);
    const GitOutcome outcome = GitService::integrateArenaResult(repo.path(), pair->left, QStringLiteral("Adopt left"));
    EXPECT_EQ(outcome, (GitOutcome{false, QStringLiteral("This model did not produce any file changes to merge.")}));
    // HEAD stays at the base, so not even an empty merge commit was made.
    EXPECT_EQ(repo.head(), pair->baseCommit);
}

TEST_F(ArenaTest, AdoptionCommitsUncommittedEditsThenMergesWithoutFastForward)
{
    const auto pair = GitService::createArenaWorktrees(repo.path(), leftID, rightID);
    ASSERT_TRUE(pair);
    // Signing is switched off for the arena's commit and merge, whatever the
    // repository says.
    repo.git({QStringLiteral("config"), QStringLiteral("commit.gpgsign"), QStringLiteral("true")});
    // With this program any attempt to sign fails, so a commit or merge that obeyed the setting
    // would fail the adoption. Linked worktrees share the repository's configuration, so it
    // reaches the competitor's commit as well as the merge.
    repo.git({QStringLiteral("config"), QStringLiteral("gpg.program"), QStringLiteral("/bin/false")});
    // One edit to a tracked file and one new file: the adoption has to commit both kinds.
    writeIn(pair->right.path, QStringLiteral("README.md"), "right's readme\n");
    writeIn(pair->right.path, QStringLiteral("added.txt"), "new\n");

    const QString message = QStringLiteral("Adopt result from model-b");
    const GitOutcome outcome = GitService::integrateArenaResult(repo.path(), pair->right, message);
    ASSERT_TRUE(outcome.ok) << outcome.detail.toStdString();
    EXPECT_FALSE(outcome.detail.isEmpty());

    // The message is used twice: here for the commit on the competitor's branch, and below for the
    // merge commit in the checkout.
    EXPECT_EQ(gitIn(pair->right.path, {QStringLiteral("log"), QStringLiteral("-1"), QStringLiteral("--format=%s")}),
              message);
    EXPECT_EQ(gitIn(pair->right.path, {QStringLiteral("status"), QStringLiteral("--porcelain")}), QString());
    EXPECT_EQ(repo.read(QStringLiteral("README.md")), "right's readme\n");
    EXPECT_EQ(repo.read(QStringLiteral("added.txt")), "new\n");
    // %P prints the parent hashes separated by spaces. The checkout has not moved since the base,
    // so git could have fast-forwarded; that would leave a commit with one parent, while two prove
    // a real merge commit.
    const QStringList parents =
        repo.git({QStringLiteral("log"), QStringLiteral("-1"), QStringLiteral("--format=%P")}).trimmed().split(u' ');
    EXPECT_EQ(parents.size(), 2);
    EXPECT_EQ(repo.git({QStringLiteral("log"), QStringLiteral("-1"), QStringLiteral("--format=%s")}).trimmed(),
              message);
}

TEST_F(ArenaTest, AdoptionThatConflictsLeavesTheCheckoutUnchanged)
{
    const auto pair = GitService::createArenaWorktrees(repo.path(), leftID, rightID);
    ASSERT_TRUE(pair);
    writeIn(pair->left.path, QStringLiteral("README.md"), "left's readme\n");
    repo.write(QStringLiteral("README.md"), "the user's readme\n");
    // Committing the user's edit keeps the checkout clean, so the adoption gets as far as the
    // merge, where both sides have changed README.md since the base.
    const QString head = repo.commitAll(QStringLiteral("user moves on"));
    const QString status = repo.git({QStringLiteral("status"), QStringLiteral("--porcelain")});

    const GitOutcome outcome = GitService::integrateArenaResult(repo.path(), pair->left, QStringLiteral("Adopt left"));
    EXPECT_FALSE(outcome.ok);
    // The detail carries git's own conflict output first and the sentence about the aborted merge
    // last.
    EXPECT_TRUE(outcome.detail.endsWith(QString::fromUtf8(GitService::arenaText::mergeAbortedSuffix)))
        << outcome.detail.toStdString();
    EXPECT_TRUE(outcome.detail.contains(QStringLiteral("CONFLICT")));
    EXPECT_EQ(repo.head(), head);
    EXPECT_EQ(repo.git({QStringLiteral("status"), QStringLiteral("--porcelain")}), status);
    // Git keeps MERGE_HEAD while a merge is pending, so its absence shows that the abort was
    // completed.
    EXPECT_FALSE(QFileInfo::exists(repo.filePath(QStringLiteral(".git/MERGE_HEAD"))));
    // Both results stay, so the user can choose again.
    EXPECT_EQ(managedBranches(repo).size(), 2);
    EXPECT_EQ(readIn(pair->left.path, QStringLiteral("README.md")), "left's readme\n");
}

TEST_F(ArenaTest, AdoptionPreconditions)
{
    const auto pair = GitService::createArenaWorktrees(repo.path(), leftID, rightID);
    ASSERT_TRUE(pair);
    writeIn(pair->left.path, QStringLiteral("README.md"), "left\n");

    // A new untracked file is enough to count as a change in the checkout.
    repo.write(QStringLiteral("mine.txt"), "unsaved\n");
    GitOutcome outcome = GitService::integrateArenaResult(repo.path(), pair->left, QStringLiteral("m"));
    EXPECT_EQ(outcome.detail,
              QStringLiteral("Commit or stash the changes in your current checkout, then choose this result again."));
    EXPECT_FALSE(outcome.ok);
    // Cleans the checkout again, so that the refusals below come from the worktree checks and not
    // from this file.
    repo.remove(QStringLiteral("mine.txt"));

    const QString gone = QStringLiteral("The selected arena worktree is no longer available.");
    // Pairs the left folder with the right branch. Both exist, but they do not belong together,
    // and the mismatch is reported just like a worktree that is gone.
    GitService::ManagedWorktree wrongBranch = pair->left;
    wrongBranch.branch = pair->right.branch;
    EXPECT_EQ(GitService::integrateArenaResult(repo.path(), wrongBranch, QStringLiteral("m")),
              (GitOutcome{false, gone}));

    GitService::discardWorktree(repo.path(), pair->right);
    EXPECT_EQ(GitService::integrateArenaResult(repo.path(), pair->right, QStringLiteral("m")),
              (GitOutcome{false, gone}));
    EXPECT_EQ(repo.head(), pair->baseCommit);
}

TEST_F(ArenaTest, AdoptionRefusesACheckoutThatCannotTakeTheMerge)
{
    struct Case {
        const char *name;
        QStringList checkout; // how the user moved the checkout after the arena opened
        bool commit;          // then committed there
        const char *detail;
    };
    // Detaching keeps HEAD on the same commit, so only the lack of a branch is at fault. The
    // orphan branch gets a commit without parents, so the arena's base is not in its history.
    const Case cases[] = {
        {"detached", {QStringLiteral("checkout"), QStringLiteral("-q"), QStringLiteral("--detach")}, false,
         GitService::arenaText::detachedCheckout},
        {"another history", {QStringLiteral("checkout"), QStringLiteral("-q"), QStringLiteral("--orphan"),
                              QStringLiteral("elsewhere")},
         true, GitService::arenaText::baseNotInCheckout},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case moves the checkout for good, so each gets a repository of its own.
        TempGitRepo fixture;
        const auto pair = GitService::createArenaWorktrees(fixture.path(), leftID, rightID);
        ASSERT_TRUE(pair);
        writeIn(pair->left.path, QStringLiteral("README.md"), "left\n");
        fixture.git(c.checkout);
        if (c.commit)
            fixture.commitAll(QStringLiteral("a history of its own"));
        const QString head = fixture.head();

        EXPECT_EQ(GitService::integrateArenaResult(fixture.path(), pair->left, QStringLiteral("m")),
                  (GitOutcome{false, QString::fromUtf8(c.detail)}));
        // Nothing was committed anywhere.
        EXPECT_EQ(fixture.head(), head);
        // The competitor's edit is still uncommitted and its HEAD is still the base, so the
        // checkout is judged before anything is committed in the worktree.
        EXPECT_EQ(gitIn(pair->left.path, {QStringLiteral("rev-parse"), QStringLiteral("HEAD")}), pair->baseCommit);
        EXPECT_EQ(readIn(pair->left.path, QStringLiteral("README.md")), "left\n");
        GitService::discardWorktree(fixture.path(), pair->left);
        GitService::discardWorktree(fixture.path(), pair->right);
    }
}

TEST_F(ArenaTest, AFailedMergeThatCannotBeAbortedSaysSo)
{
    const auto pair = GitService::createArenaWorktrees(repo.path(), leftID, rightID);
    ASSERT_TRUE(pair);
    // A new file cannot conflict, so the merge gets as far as the hook.
    writeIn(pair->left.path, QStringLiteral("added.txt"), "left\n");
    // The merge stops before its commit and leaves the index locked, so the
    // abort that follows fails and the merge stays pending.
    const QString hook = repo.filePath(QStringLiteral(".git/hooks/pre-merge-commit"));
    // Git runs this hook for merges and not for ordinary commits, so the competitor's own commit
    // still succeeds. The echoed line goes to stderr and must reappear in the outcome's detail.
    writeIn(repo.path(), QStringLiteral(".git/hooks/pre-merge-commit"),
            "#!/bin/sh\necho 'merge held by hook' >&2\n: > \"$(git rev-parse --git-dir)/index.lock\"\nexit 1\n");
    // Git skips a hook that is not executable, and the merge would then go through.
    QFile::setPermissions(hook, QFile::permissions(hook) | QFileDevice::ExeOwner);

    const GitOutcome outcome = GitService::integrateArenaResult(repo.path(), pair->left, QStringLiteral("m"));
    EXPECT_FALSE(outcome.ok);
    EXPECT_TRUE(outcome.detail.contains(QStringLiteral("merge held by hook"))) << outcome.detail.toStdString();
    EXPECT_TRUE(outcome.detail.endsWith(QStringLiteral(
        " The merge could not be aborted; finish or abort it in your checkout.")))
        << outcome.detail.toStdString();
    EXPECT_TRUE(QFileInfo::exists(repo.filePath(QStringLiteral(".git/MERGE_HEAD"))));
    // Later git commands that write the index would be blocked by this lock.
    QFile::remove(repo.filePath(QStringLiteral(".git/index.lock")));
}

// Git may overwrite ignored files during a merge, so the adoption must refuse and name them first.
// The cases cover files, folders and one replacing the other, plus two where nothing is in the way
// and the adoption must succeed.
TEST_F(ArenaTest, AdoptionNeverReplacesFilesGitDoesNotTrack)
{
    struct Case {
        const char *name;
        QByteArray ignore;                             // the checkout's .gitignore, committed before the arena
        QList<std::pair<QString, QByteArray>> tracked; // committed with it
        QList<std::pair<QString, QByteArray>> mine;    // the user's own files in the checkout
        QList<std::pair<QString, QByteArray>> result;  // what the competitor writes, over any folder there
        QStringList named;                             // empty: the adoption goes through
    };
    const QList<std::pair<QString, QByteArray>> trackedDir{{QStringLiteral("dir/a.txt"), "a\n"}};
    // The named path is the user's own file, not the one in the result: a file "cache" blocking
    // "cache/data.txt" is reported as "cache", while a folder "build" blocking a file "build" is
    // reported by its content, "build/out.o". Names come sorted, so ".env" precedes "b.local"
    // although it was written second.
    const Case cases[] = {
        {"an ignored file the result adds", ".env\n", {}, {{QStringLiteral(".env"), "SECRET=mine\n"}},
         {{QStringLiteral(".env"), "SECRET=model\n"}, {QStringLiteral("app.txt"), "app\n"}}, {QStringLiteral(".env")}},
        {"two ignored files, named in order", "*.local\n.env\n", {},
         {{QStringLiteral("b.local"), "mine\n"}, {QStringLiteral(".env"), "mine\n"}},
         {{QStringLiteral("b.local"), "model\n"}, {QStringLiteral(".env"), "model\n"}},
         {QStringLiteral(".env"), QStringLiteral("b.local")}},
        {"an ignored file where the result makes a folder", "cache\n", {}, {{QStringLiteral("cache"), "mine\n"}},
         {{QStringLiteral("cache/data.txt"), "model\n"}}, {QStringLiteral("cache")}},
        {"an ignored folder where the result adds a file", "build/\n", {},
         {{QStringLiteral("build/out.o"), "mine\n"}}, {{QStringLiteral("build"), "model\n"}},
         {QStringLiteral("build/out.o")}},
        {"ignored files the result leaves alone", ".env\n", {}, {{QStringLiteral(".env"), "SECRET=mine\n"}},
         {{QStringLiteral("app.txt"), "app\n"}}, {}},
        {"ignored files inside a tracked folder the result makes a file", ".env\ncache/\n", trackedDir,
         {{QStringLiteral("dir/.env"), "SECRET=mine\n"}, {QStringLiteral("dir/cache/blob.bin"), "blob\n"}},
         {{QStringLiteral("dir"), "model\n"}}, {QStringLiteral("dir/.env"), QStringLiteral("dir/cache/blob.bin")}},
        {"an ignored file deep in a tracked folder the result makes a file", "*.o\n",
         {{QStringLiteral("src/lib/x.c"), "int x;\n"}}, {{QStringLiteral("src/lib/x.o"), "obj\n"}},
         {{QStringLiteral("src"), "model\n"}}, {QStringLiteral("src/lib/x.o")}},
        {"a tracked folder the result makes a file, nothing else in it", ".env\n", trackedDir, {},
         {{QStringLiteral("dir"), "model\n"}}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempGitRepo fixture;
        fixture.write(QStringLiteral(".gitignore"), c.ignore);
        for (const auto &[path, content] : c.tracked)
            fixture.write(path, content);
        fixture.commitAll(QStringLiteral("ignore"));
        const auto pair = GitService::createArenaWorktrees(fixture.path(), leftID, rightID);
        ASSERT_TRUE(pair);
        // These files match the committed .gitignore, so git status stays clean and the check for
        // uncommitted changes does not stop the adoption before the one tested here.
        for (const auto &[path, content] : c.mine)
            fixture.write(path, content);
        // The competitor's result stops ignoring what it writes.
        writeIn(pair->left.path, QStringLiteral(".gitignore"), "");
        for (const auto &[path, content] : c.result) {
            // A folder such as "dir" has to go before a file of that name can be written. Where no
            // folder exists, the call does nothing.
            QDir(QDir(pair->left.path).filePath(path)).removeRecursively();
            // For "cache/data.txt" this creates "cache"; for a top-level name the path is "." and
            // nothing new is made.
            QDir(pair->left.path).mkpath(QFileInfo(path).path());
            writeIn(pair->left.path, path, content);
        }

        const GitOutcome outcome = GitService::integrateArenaResult(fixture.path(), pair->left, QStringLiteral("m"));
        if (c.named.isEmpty()) {
            EXPECT_TRUE(outcome.ok) << outcome.detail.toStdString();
        } else {
            EXPECT_EQ(outcome, (GitOutcome{false, QString::fromUtf8(GitService::arenaText::untrackedFilesInTheWay)
                                                      .arg(c.named.join(QStringLiteral(", ")))}));
            // Two commits are the repository's first one and "ignore"; a merge would raise the
            // count.
            EXPECT_EQ(fixture.git({QStringLiteral("rev-list"), QStringLiteral("--count"), QStringLiteral("HEAD")})
                          .trimmed(),
                      QStringLiteral("2"))
                << "nothing was merged";
            // Both results stay, so the user can move the files and choose again.
            EXPECT_EQ(managedBranches(fixture).size(), 2);
        }
        // Checked after refusals and successes alike: the user's files keep their content even
        // when the adoption goes through.
        for (const auto &[path, content] : c.mine)
            EXPECT_EQ(fixture.read(path), content) << path.toStdString();
        // Once the user's files are out of the way, the same worktree can be adopted, so the
        // refusal must have left it usable.
        if (!c.named.isEmpty()) {
            for (const auto &[path, content] : c.mine)
                fixture.remove(path);
            const GitOutcome again =
                GitService::integrateArenaResult(fixture.path(), pair->left, QStringLiteral("m"));
            EXPECT_TRUE(again.ok) << again.detail.toStdString();
        }
        // The next case reuses both IDs, so this repository's worktrees are discarded first.
        GitService::discardWorktree(fixture.path(), pair->left);
        GitService::discardWorktree(fixture.path(), pair->right);
    }
}
