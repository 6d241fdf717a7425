/*
 * Makes worktrees for competing sessions from one commit, then either commits and merges a chosen
 * result into the checkout or takes away one that was not merged. Creation needs a clean checkout
 * and records HEAD's commit as the base, which integration later compares with both the checkout
 * and the result. Removal leaves it to the worktreeDetail functions to decide what may go.
 */
#include "services/git/Arena.h"

#include "services/git/FilesInTheWay.h"
#include "services/git/GitService.h"
#include "services/git/GitTool.h"
#include "services/git/WorktreeDetail.h"
#include "services/git/WorktreeKeepRule.h"

namespace quelvar::GitService {

namespace {

// Signing is switched off for the arena's own commit and merge only.
GitTool::Options unsigned_()
{
    GitTool::Options o;
    o.config = {QStringLiteral("commit.gpgsign=false")};
    return o;
}

bool isCleanWorkTree(const QString &repo)
{
    return isRepo(repo) && changedFileCount(repo) == 0;
}

// Whether `commit` is HEAD or one of its ancestors in `repo`.
bool containsCommit(const QString &repo, const QString &commit)
{
    // A value that starts with a dash would be read by Git as an option, not as a commit.
    if (commit.isEmpty() || commit.startsWith(QLatin1Char('-')))
        return false;
    // Git exits with 0 for an ancestor, 1 for none and another status on an error, so an error
    // counts as not contained.
    return GitTool::run(repo, {QStringLiteral("merge-base"), QStringLiteral("--is-ancestor"), commit,
                               QStringLiteral("HEAD")})
               .status == 0;
}

} // namespace

std::optional<ManagedWorktree> createArenaWorktree(const QString &repo, const QUuid &sessionID,
                                                   const QString &baseCommit, const std::atomic<bool> *giveUp)
{
    if (!isCleanWorkTree(repo))
        return std::nullopt;
    // HEAD may have moved since the arena started. A competitor added then would not be working
    // from the commit the others had.
    if (worktreeDetail::verifiedHead(repo) != baseCommit)
        return std::nullopt;
    return createManagedWorktree(repo, sessionID, baseCommit, nullptr, giveUp);
}

std::optional<ArenaWorktrees> createArenaWorktrees(const QString &repo, const QUuid &leftID, const QUuid &rightID,
                                                   const std::atomic<bool> *giveUp)
{
    if (!isCleanWorkTree(repo))
        return std::nullopt;
    // Read once and passed to both calls, so the two worktrees share a base even if HEAD moves
    // between them.
    const QString base = worktreeDetail::verifiedHead(repo);
    if (base.isEmpty())
        return std::nullopt;
    const std::optional<ManagedWorktree> left = createManagedWorktree(repo, leftID, base, nullptr, giveUp);
    if (!left)
        return std::nullopt;
    const std::optional<ManagedWorktree> right = createManagedWorktree(repo, rightID, base, nullptr, giveUp);
    if (!right) {
        discardWorktree(repo, *left, giveUp);
        return std::nullopt;
    }
    return ArenaWorktrees{base, *left, *right};
}

ArenaPreparation prepareArenaWorktrees(const QString &repo, const QUuid &leftID, const QUuid &rightID,
                                       const std::atomic<bool> *giveUp)
{
    // These two checks are made again in createArenaWorktrees(); they are made here to choose a
    // precise sentence. A change that appears in between is reported as couldNotCreate.
    if (!isRepo(repo))
        return {std::nullopt, QString::fromUtf8(arenaText::needsRepository)};
    if (changedFileCount(repo) != 0)
        return {std::nullopt, QString::fromUtf8(arenaText::uncommittedChanges)};
    std::optional<ArenaWorktrees> pair = createArenaWorktrees(repo, leftID, rightID, giveUp);
    if (!pair)
        return {std::nullopt, QString::fromUtf8(arenaText::couldNotCreate)};
    return {std::move(pair), std::nullopt};
}

// While the checkout is still at the base commit, Git could simply fast-forward; with "--no-ff" it
// records a merge commit with commitMessage there too.
GitOutcome integrateArenaResult(const QString &repo, const ManagedWorktree &worktree, const QString &commitMessage)
{
    const QString &folder = worktree.path;
    // The folder must still be on its own branch: the commit below lands on whatever the folder
    // has checked out, while the merge names worktree.branch.
    if (!isRepo(repo) || folder.isEmpty() || !isRepo(folder) || branch(folder) != worktree.branch)
        return {false, QStringLiteral("The selected arena worktree is no longer available.")};
    if (changedFileCount(repo) != 0)
        return {false, QStringLiteral("Commit or stash the changes in your current checkout, then choose this "
                                      "result again.")};
    // The merge commit must land on a branch, and on one that grew from the
    // arena's base: a checkout switched elsewhere would take in the base's
    // history along with the result.
    if (!branch(repo))
        return {false, QString::fromUtf8(arenaText::detachedCheckout)};
    if (!containsCommit(repo, worktree.baseCommit))
        return {false, QString::fromUtf8(arenaText::baseNotInCheckout)};

    // Skipped when the edits are already committed, as on a second try after a refusal or a failed
    // merge further down. That commit stays on the result's branch, and the second try goes on
    // from it.
    if (changedFileCount(folder) > 0) {
        const Shell::Result add = GitTool::run(folder, {QStringLiteral("add"), QStringLiteral("-A")});
        if (add.status != 0)
            return {false, Shell::detail({add.stderr}, QString())};
        const Shell::Result commit =
            GitTool::run(folder, {QStringLiteral("commit"), QStringLiteral("-m"), commitMessage}, unsigned_());
        if (commit.status != 0)
            return {false, Shell::detail({commit.stderr, commit.stdout},
                                         QStringLiteral("Could not commit the selected arena result."))};
    }

    const QString head =
        GitTool::trimmedOutput(GitTool::run(folder, {QStringLiteral("rev-parse"), QStringLiteral("HEAD")}));
    // Commits made in the worktree before this call move HEAD as well, so a result without
    // uncommitted edits can still pass. HEAD equal to the base means there is nothing to merge.
    if (head.isEmpty() || head == worktree.baseCommit)
        return {false, QStringLiteral("This model did not produce any file changes to merge.")};

    // Files the user keeps beside the tracked ones are never replaced.
    const std::optional<QStringList> inTheWay = detail::untrackedPathsInTheWay(repo, head);
    // No value is not the same as an empty list: without an answer the merge is refused, while an
    // empty list lets it go on.
    if (!inTheWay)
        return {false, QStringLiteral("The selected arena worktree is no longer available.")};
    if (!inTheWay->isEmpty())
        return {false, QString::fromUtf8(arenaText::untrackedFilesInTheWay).arg(pathList(*inTheWay))};

    // The branch is the one checked out in the worktree (checked above); it
    // still comes after "--", so no name is ever read as an option.
    const Shell::Result merge =
        GitTool::run(repo,
                     {QStringLiteral("merge"), QStringLiteral("--no-ff"), QStringLiteral("-m"), commitMessage,
                      QStringLiteral("--"), worktree.branch},
                     unsigned_());
    // Covers conflicts and other failures of the merge alike. The text that the merge was aborted
    // is added only when abortMerge() reports success; otherwise the user is told that it was not.
    if (merge.status != 0) {
        const bool restored = worktreeDetail::abortMerge(repo);
        return {false, Shell::detail({merge.stderr, merge.stdout},
                                     QStringLiteral("The selected result conflicts with the current branch.")) +
                           QString::fromUtf8(restored ? arenaText::mergeAbortedSuffix : worktreeDetail::mergeNotAbortedSuffix)};
    }
    return {true, Shell::detail({merge.stdout}, QStringLiteral("Merged the selected arena result."))};
}

bool arenaResultHoldsCommits(const QString &repo, const ManagedWorktree &worktree)
{
    // The result's own worktree has the branch checked out: its HEAD is no
    // other holder.
    return worktreeDetail::branchHoldsCommitsOfItsOwn(repo, worktree.branch, QString()).value_or(true);
}

bool removeUnmergedArenaResult(const QString &repo, const ManagedWorktree &worktree, const QUuid &sessionID,
                               const std::atomic<bool> *giveUp)
{
    // Only giveUp is filled in. Unlike finishConfirmedRemoval(), this passes no mayLose list, so
    // no loss is named as agreed to.
    worktreeDetail::SessionWorktreeRemoval how;
    how.giveUp = giveUp;
    // Comes before the branch, because a branch that a worktree still has checked out is kept. The
    // outcome is not read: the steps below look at the branch itself.
    worktreeDetail::removeSessionWorktree(repo, worktree.path, sessionID, how);
    {
        // The inner scope releases the lock before the final look at the branch. If the lock is
        // not obtained, the deletion is skipped and the branch stays.
        const worktreeDetail::RepositoryLock lock(repo, giveUp);
        if (lock.held())
            worktreeDetail::deleteBranchUnlessKept(lock, repo, worktree.branch);
    }
    // Asks for the branch's tip instead of relying on the steps above, so a branch that was
    // already gone also gives false.
    return !worktreeDetail::branchTip(repo, worktree.branch).isEmpty();
}

} // namespace quelvar::GitService
