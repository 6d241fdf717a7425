#include "services/git/Worktree.h"

#include "services/Diagnostics.h"
#include "services/git/GitService.h"
#include "services/git/GitTool.h"
#include "services/git/WorktreeDetail.h"
#include "services/git/WorktreeKeepRule.h"

#include <QDir>
#include <QFileInfo>


// The clean-ups of the application's worktrees and branches. Each takes the
// repository's lock, then decides and acts through the keep rule
// (WorktreeKeepRule.h).
namespace quelvar::GitService {

using namespace worktreeDetail;

namespace {

// Whether anything is at `path`: a folder, a file or a link.
bool isThere(const QString &path)
{
    return folderState(path) != FolderState::absent;
}

// The worktree of `repo` that keeps the branch `name` (its main one
// included, and one whose folder is gone while Git still keeps its
// administrative folder): worktreeUsingBranch(). The repository itself
// when Git cannot tell.
std::optional<QString> checkedOutIn(const QString &repo, const QString &name)
{
    const auto worktrees = listWorktrees(repo);
    return worktrees ? worktreeUsingBranch(repo, *worktrees, name) : std::optional<QString>(repo);
}

// What stays of a session's worktree at `path` and of its branch `own` once
// a clean-up kept something for `kept`.
KeptLeftover leftover(KeptBecause kept, const QString &repo, const QString &path, const QString &own)
{
    KeptLeftover left{kept, isThere(path) ? path : QString(), branchTip(repo, own).isEmpty() ? QString() : own, {}};
    if (kept == KeptBecause::unreadable)
        left.where = firstUnreadablePart(path);
    else if (kept == KeptBecause::checkedOut)
        left.where = checkedOutIn(repo, own).value_or(QString());
    return left;
}

// A worktree that Git was stopped while making goes with Git's
// administrative folder for it, and the branch `own` with it when it holds
// nothing of its own. Nothing when `path` holds no such worktree; kept when
// it is another repository's.
std::optional<KeptBecause> takeUnfinished(const RepositoryLock &lock, const QString &repo, const QString &path,
                                          const QString &own, bool dryRun)
{
    const auto unfinished = findUnfinishedWorktree(path, {repo});
    if (!unfinished)
        return std::nullopt;
    if (!lock.covers(unfinished->repo))
        return KeptBecause::notAWorktree;
    if (dryRun)
        return KeptBecause::nothing;
    if (!removeUnfinishedWorktree(*unfinished, path))
        return KeptBecause::refused;
    deleteBranchUnlessKept(lock, repo, own);
    return KeptBecause::nothing;
}

KeptLeftover takeSessionWorktree(const QString &repo, const QString &path, const QUuid &sessionID, bool dryRun)
{
    const std::optional<QString> safe = pathInWorktreesBase(path, QLatin1Char('-') + shortID(sessionID));
    if (!safe) {
        if (!dryRun)
            Diagnostics::record(QStringLiteral("blocked unsafe worktree removal path"));
        return {};
    }
    const QString own = QLatin1String(managedBranchPrefix) + shortID(sessionID);
    const RepositoryLock lock(repo);
    // A worktree Git was stopped while making never held the session's work:
    // its branch goes too, unless it holds commits nothing else has.
    if (const auto unfinished = takeUnfinished(lock, repo, *safe, own, dryRun)) {
        if (*unfinished != KeptBecause::nothing && !dryRun)
            Diagnostics::record(keptLine(*unfinished, QStringLiteral("unfinished worktree"), *safe));
        return *unfinished == KeptBecause::nothing ? KeptLeftover() : leftover(*unfinished, repo, *safe, own);
    }
    // Nothing of Git's in the folder and no worktree on the branch: Git was
    // stopped after it made the branch and before the worktree, or its own
    // clean-up took the worktree away. Only the branch is left, and it goes
    // like an unfinished worktree's. A worktree that was made keeps its
    // branch.
    const bool onlyTheBranch = !isThere(*safe + QStringLiteral("/.git")) && !checkedOutIn(repo, own);
    // A worktree whose HEAD nothing else holds stays, with its folder: the
    // session goes, its last commit does not.
    RemovalChecks checks;
    checks.force = true;
    checks.dryRun = dryRun;
    if (const KeptBecause kept = removeWorktreeUnlessKept(lock, repo, *safe, checks); kept != KeptBecause::nothing) {
        if (!dryRun)
            Diagnostics::record(keptLine(kept, QStringLiteral("worktree"), *safe));
        KeptLeftover left = leftover(kept, repo, *safe, own);
        // Delete Session keeps the branch of a worktree that was made in
        // any case: only the folder is news.
        left.branch.clear();
        return left;
    }
    if (onlyTheBranch && !dryRun)
        deleteBranchUnlessKept(lock, repo, own);
    return {};
}

} // namespace

KeptLeftover removeWorktree(const QString &repo, const QString &path, const QUuid &sessionID)
{
    return takeSessionWorktree(repo, path, sessionID, false);
}

KeptLeftover keptByRemoveWorktree(const QString &repo, const QString &path, const QUuid &sessionID)
{
    return takeSessionWorktree(repo, path, sessionID, true);
}

KeptLeftover clearFailedWorktreeAdd(const QString &repo, const QString &path, const QUuid &sessionID)
{
    const std::optional<QString> safe = pathInWorktreesBase(path, QLatin1Char('-') + shortID(sessionID));
    if (!safe) {
        Diagnostics::record(QStringLiteral("kept what an earlier worktree add left: ") + path);
        return {KeptBecause::notAWorktree, path, {}, {}};
    }
    const QString own = QLatin1String(managedBranchPrefix) + shortID(sessionID);
    const RepositoryLock lock(repo);
    // Half made: nothing was ever worked in it. Otherwise a worktree Git
    // finished (the add failed after it, in a post-checkout hook for one)
    // may hold what the user made there since: Git checks its files once
    // more as it removes it, and its branch, which goes next, must hold
    // nothing of its own either, or the add would fail on it.
    KeptBecause folderKept = KeptBecause::nothing;
    if (const auto unfinished = takeUnfinished(lock, repo, *safe, own, false)) {
        folderKept = *unfinished;
    } else {
        RemovalChecks checks;
        checks.alsoTheBranch = own;
        folderKept = removeWorktreeUnlessKept(lock, repo, *safe, checks);
    }
    if (folderKept != KeptBecause::nothing) {
        Diagnostics::record(keptLine(folderKept, QStringLiteral("half-made worktree"), *safe));
        return leftover(folderKept, repo, *safe, own);
    }
    if (const KeptBecause kept = deleteBranchUnlessKept(lock, repo, own); kept != KeptBecause::nothing) {
        Diagnostics::record(keptLine(kept, QStringLiteral("branch of a half-made worktree"), own));
        return leftover(kept, repo, *safe, own);
    }
    return {};
}

void removeBranchOfMissingWorktree(const QString &path, const QStringList &repositories)
{
    const std::optional<QString> safe = pathInWorktreesBase(path, QString());
    const auto missing = [&] {
        const FolderState state = folderState(*safe);
        return state == FolderState::absent || state == FolderState::empty;
    };
    if (!safe || !missing())
        return;
    const QString name = QFileInfo(*safe).fileName();
    const QString own = branchMadeFor(*safe);
    if (!name.contains(QLatin1Char('-')) || !isValidBranchName(own))
        return;
    for (const QString &repo : repositories) {
        // The folder is named after its repository's folder.
        if (QFileInfo(QDir::cleanPath(repo)).fileName() + QLatin1Char('-') + name.section(QLatin1Char('-'), -1) != name)
            continue;
        if (!isRepo(repo))
            continue;
        const RepositoryLock lock(repo);
        // Looked at again under the lock: a worktree made meanwhile keeps it.
        if (!missing() || branchTip(repo, own).isEmpty())
            continue;
        if (deleteBranchUnlessKept(lock, repo, own) == KeptBecause::nothing)
            Diagnostics::record(QStringLiteral("removed branch left without its worktree: ") + own);
    }
}

void discardWorktree(const QString &repo, const ManagedWorktree &worktree)
{
    const RepositoryLock lock(repo);
    if (const std::optional<QString> safe = pathInWorktreesBase(worktree.path, QString())) {
        if (const auto unfinished = findUnfinishedWorktree(*safe, {repo})) {
            removeUnfinishedWorktree(*unfinished, *safe);
        } else {
            // Only this worktree's entry goes, whatever it holds.
            GitTool::run(repo, {QStringLiteral("worktree"), QStringLiteral("remove"), QStringLiteral("--force"), *safe});
            if (folderState(*safe) == FolderState::empty)
                QDir().rmdir(*safe);
        }
    } else {
        Diagnostics::record(QStringLiteral("blocked unsafe worktree removal path"));
    }

    // Only branches the application made are ever deleted.
    if (!worktree.branch.startsWith(QLatin1String(managedBranchPrefix)))
        return;
    if (!isValidBranchName(worktree.branch))
        return;
    GitTool::run(repo, {QStringLiteral("branch"), QStringLiteral("-D"), worktree.branch});
}

void removeLeftoverWorktree(const QString &path, const QStringList &repositories)
{
    const std::optional<QString> safe = pathInWorktreesBase(path, QString());
    if (!safe) {
        Diagnostics::record(QStringLiteral("blocked unsafe worktree removal path"));
        return;
    }
    const QString worktree = *safe;
    // The branch made for this very folder.
    const QString own = branchMadeFor(worktree);

    // Half made, however far Git got: nothing ever worked in it. The
    // repository is known once the worktree is found; it is looked for
    // again under that repository's lock.
    if (const auto seen = findUnfinishedWorktree(worktree, repositories)) {
        const RepositoryLock lock(seen->repo);
        const bool hadBranch = !branchTip(seen->repo, own).isEmpty();
        const auto unfinished = takeUnfinished(lock, seen->repo, worktree, own, false);
        if (!unfinished) {
            Diagnostics::record(keptLine(KeptBecause::changedMeanwhile, QStringLiteral("leftover worktree"), worktree));
        } else if (*unfinished != KeptBecause::nothing) {
            Diagnostics::record(QStringLiteral("could not remove unfinished leftover worktree: ") + worktree);
        } else {
            Diagnostics::record(QStringLiteral("removed unfinished leftover worktree: ") + worktree);
            if (hadBranch && branchTip(seen->repo, own).isEmpty())
                Diagnostics::record(QStringLiteral("removed branch of unfinished leftover worktree: ") + own);
        }
        return;
    }

    // What cannot be read may hold anything.
    if (!firstUnreadablePart(worktree).isEmpty()) {
        Diagnostics::record(keptLine(KeptBecause::unreadable, QStringLiteral("leftover worktree"), worktree));
        return;
    }
    // Its branch stays: no session names the repository it was made in, and
    // another repository's folder may have the same name.
    if (folderState(worktree) == FolderState::empty && QDir().rmdir(worktree)) {
        Diagnostics::record(QStringLiteral("removed empty leftover folder: ") + worktree);
        return;
    }
    // The repository that owns the worktree: the folder holding its common
    // Git folder. A folder that is no linked worktree (its own .git folder,
    // or a repository that has gone) is not Git's to remove.
    const QFileInfo dotGit(worktree + QStringLiteral("/.git"));
    const Shell::Result common = GitTool::run(
        worktree, {QStringLiteral("rev-parse"), QStringLiteral("--path-format=absolute"), QStringLiteral("--git-common-dir")});
    const QString commonDir = GitTool::trimmedOutput(common);
    if (!dotGit.isFile() || common.status != 0 || QFileInfo(commonDir).fileName() != QLatin1String(".git")) {
        Diagnostics::record(QStringLiteral("kept leftover worktree folder that is not a Git worktree: ") + worktree);
        return;
    }
    const QString repo = QFileInfo(commonDir).path();
    const RepositoryLock lock(repo);

    const std::optional<QString> checkedOut = branch(worktree);
    // Without force: Git checks the files again, so a file written since the
    // check keeps the worktree, as does a lock.
    if (const KeptBecause kept = removeWorktreeUnlessKept(lock, repo, worktree, {}); kept != KeptBecause::nothing) {
        Diagnostics::record(keptLine(kept, QStringLiteral("leftover worktree"), worktree));
        return;
    }
    Diagnostics::record(QStringLiteral("removed leftover worktree: ") + worktree);

    // Only the branch made for this very folder, and only when it holds
    // nothing of its own.
    if (checkedOut != own)
        return;
    if (const KeptBecause kept = deleteBranchUnlessKept(lock, repo, own); kept == KeptBecause::nothing)
        Diagnostics::record(QStringLiteral("removed branch of leftover worktree: ") + own);
    else
        Diagnostics::record(keptLine(kept, QStringLiteral("branch of leftover worktree"), own));
}

} // namespace quelvar::GitService
