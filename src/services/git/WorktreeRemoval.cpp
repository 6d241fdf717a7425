#include "services/git/Worktree.h"

#include "services/Diagnostics.h"
#include "services/git/GitService.h"
#include "services/git/GitTool.h"
#include "services/git/WorktreeDetail.h"
#include "services/git/WorktreeKeepRule.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>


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

// A name beside `name`, with a number added when needed, for which `taken`
// says no.
QString freeName(const QString &name, const std::function<bool(const QString &)> &taken)
{
    QString candidate = name;
    for (int n = 2; taken(candidate) && n < 1000; ++n)
        candidate = name + QLatin1Char('-') + QString::number(n);
    return candidate;
}

// Where the folder at `path`, which is not the application's, can be moved
// out of the way: into the home folder, under a name not taken yet.
QString placeToMove(const QString &path)
{
    return freeName(QDir::home().filePath(QFileInfo(path).fileName() + QStringLiteral("-kept")), isThere);
}

// What stays of a session's worktree at `path` and of its branch `own` once
// a clean-up kept something, and what advice on it needs: a branch name
// the repository does not have yet, for the user's work, and for a folder
// that is not the application's a free place in the home folder.
KeptLeftover leftover(const Keep &kept, const QString &repo, const QString &path, const QString &own)
{
    KeptLeftover left{kept.why, isThere(path) ? path : QString(),
                      branchTip(repo, own).isEmpty() ? QString() : own, kept.where, path, {}, {}, false};
    const QString id = own.section(QLatin1Char('/'), -1);
    left.newBranch = freeName(QStringLiteral("quelvar-kept-") + id, [&repo](const QString &name) {
        return GitTool::run(repo, {QStringLiteral("rev-parse"), QStringLiteral("-q"), QStringLiteral("--verify"),
                                   QStringLiteral("refs/heads/") + name})
                   .status == 0;
    });
    if (kept.why == KeptBecause::notAWorktree && !left.path.isEmpty())
        left.moveTo = placeToMove(path);
    if (kept.why == KeptBecause::unreadable && !kept.where.isEmpty()) {
        struct stat info {};
        left.whereIsAnotherUsers = ::lstat(QFile::encodeName(kept.where).constData(), &info) == 0 &&
                                   info.st_uid != ::geteuid();
    }
    return left;
}

// A worktree that Git was stopped while making goes with Git's
// administrative folder for it, and the branch `own` with it when it holds
// nothing of its own. Nothing when `path` holds no such worktree; kept when
// it is another repository's.
std::optional<Keep> takeUnfinished(const RepositoryLock &lock, const QString &repo, const QString &path,
                                   const QString &own, bool dryRun)
{
    const auto unfinished = findUnfinishedWorktree(path, {repo});
    if (!unfinished)
        return std::nullopt;
    if (!lock.covers(unfinished->repo))
        return Keep{KeptBecause::notAWorktree, {}};
    if (dryRun)
        return Keep();
    if (!removeUnfinishedWorktree(*unfinished, path))
        return Keep{KeptBecause::refused, {}};
    deleteBranchUnlessKept(lock, repo, own);
    return Keep();
}

// Delete Session's removal (`preview` null) or the telling of what it would
// do (into `preview`; nothing is removed). Nothing when the repository's
// lock was not taken: `giveUp` was set while it waited.
std::optional<KeptLeftover> takeSessionWorktree(const QString &repo, const QString &path, const QUuid &sessionID,
                                                const SessionWorktreeRemoval &how, WorktreeDeletionPreview *preview)
{
    const bool dryRun = preview != nullptr;
    const std::optional<QString> safe = pathInWorktreesBase(path, QLatin1Char('-') + shortID(sessionID));
    // The session's changes are the folder's it works in, whether or not
    // that is one the removal may take.
    if (preview && isThere(path))
        preview->changes = uncommittedChanges(path).value_or(QStringList());
    if (!safe) {
        if (!dryRun)
            Diagnostics::record(QStringLiteral("blocked unsafe worktree removal path"));
        return KeptLeftover();
    }
    const QString own = QLatin1String(managedBranchPrefix) + shortID(sessionID);
    // Telling takes no lock: it changes nothing, and the removal decides
    // again under the lock.
    const RepositoryLock lock =
        dryRun ? RepositoryLock(repo, RepositoryLock::notTaken) : RepositoryLock(repo, how.giveUp);
    if (!dryRun && !lock.held())
        return std::nullopt;
    if (preview && branchHoldsCommitsOfItsOwn(repo, own, *safe).value_or(false))
        preview->branchWithCommits = own;
    // A worktree Git was stopped while making never held the session's work:
    // its branch goes too, unless it holds commits nothing else has.
    if (const auto unfinished = takeUnfinished(lock, repo, *safe, own, dryRun)) {
        if (unfinished->why != KeptBecause::nothing && !dryRun)
            Diagnostics::record(keptLine(unfinished->why, QStringLiteral("unfinished worktree"), *safe));
        return unfinished->why == KeptBecause::nothing ? KeptLeftover() : leftover(*unfinished, repo, *safe, own);
    }
    // Nothing of Git's in the folder and no worktree on the branch: Git was
    // stopped after it made the branch and before the worktree, or its own
    // clean-up took the worktree away. Only the branch is left, and it goes
    // like an unfinished worktree's. A worktree that was made keeps its
    // branch.
    const auto worktrees = listWorktrees(repo);
    const bool onlyTheBranch = !isThere(*safe + QStringLiteral("/.git")) && worktrees &&
                               branchInUse(repo, *worktrees, own).why == KeptBecause::nothing;
    // A worktree whose HEAD nothing else holds stays, with its folder: the
    // session goes, its last commit does not.
    RemovalChecks checks;
    checks.mayLose = QSet<QString>(how.mayLose.begin(), how.mayLose.end());
    checks.acceptedAt = how.acceptedAt;
    checks.mayLoseAny = dryRun;
    checks.dryRun = dryRun;
    checks.setAside = how.setAside;
    if (const Keep kept = removeWorktreeUnlessKept(lock, repo, *safe, checks); kept.why != KeptBecause::nothing) {
        if (!dryRun)
            Diagnostics::record(keptLine(kept.why, QStringLiteral("worktree"), *safe));
        KeptLeftover left = leftover(kept, repo, *safe, own);
        // Delete Session keeps the branch of a worktree that was made in
        // any case: only the folder is news.
        left.branch.clear();
        return left;
    }
    if (onlyTheBranch && !dryRun)
        deleteBranchUnlessKept(lock, repo, own);
    return KeptLeftover();
}

} // namespace

std::optional<KeptLeftover> worktreeDetail::removeSessionWorktree(const QString &repo, const QString &path,
                                                                  const QUuid &sessionID,
                                                                  const SessionWorktreeRemoval &how)
{
    return takeSessionWorktree(repo, path, sessionID, how, nullptr);
}

KeptLeftover removeWorktree(const QString &repo, const QString &path, const QUuid &sessionID,
                            const QStringList &mayLose)
{
    SessionWorktreeRemoval how;
    how.mayLose = mayLose;
    return *takeSessionWorktree(repo, path, sessionID, how, nullptr);
}

WorktreeDeletionPreview previewRemoveWorktree(const QString &repo, const QString &path, const QUuid &sessionID)
{
    WorktreeDeletionPreview preview;
    preview.kept = *takeSessionWorktree(repo, path, sessionID, {}, &preview);
    return preview;
}

KeptLeftover clearFailedWorktreeAdd(const QString &repo, const QString &path, const QUuid &sessionID)
{
    const std::optional<QString> safe = pathInWorktreesBase(path, QLatin1Char('-') + shortID(sessionID));
    if (!safe) {
        Diagnostics::record(QStringLiteral("kept what an earlier worktree add left: ") + path);
        return {KeptBecause::notAWorktree, path, {}, {}, path, {}, placeToMove(path), false};
    }
    const QString own = QLatin1String(managedBranchPrefix) + shortID(sessionID);
    const RepositoryLock lock(repo);
    // Half made: nothing was ever worked in it. Otherwise a worktree Git
    // finished (the add failed after it, in a post-checkout hook for one)
    // may hold what the user made there since: Git checks its files once
    // more as it removes it, and its branch, which goes next, must hold
    // nothing of its own either, or the add would fail on it.
    Keep folderKept;
    if (const auto unfinished = takeUnfinished(lock, repo, *safe, own, false)) {
        folderKept = *unfinished;
    } else {
        RemovalChecks checks;
        checks.alsoTheBranch = own;
        folderKept = removeWorktreeUnlessKept(lock, repo, *safe, checks);
    }
    if (folderKept.why != KeptBecause::nothing) {
        Diagnostics::record(keptLine(folderKept.why, QStringLiteral("half-made worktree"), *safe));
        return leftover(folderKept, repo, *safe, own);
    }
    if (const Keep kept = deleteBranchUnlessKept(lock, repo, own); kept.why != KeptBecause::nothing) {
        Diagnostics::record(keptLine(kept.why, QStringLiteral("branch of a half-made worktree"), own));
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
        if (deleteBranchUnlessKept(lock, repo, own).why == KeptBecause::nothing)
            Diagnostics::record(QStringLiteral("removed branch left without its worktree: ") + own);
    }
}

bool discardWorktree(const QString &repo, const ManagedWorktree &worktree, const std::atomic<bool> *giveUp)
{
    const RepositoryLock lock(repo, giveUp);
    if (!lock.held()) {
        Diagnostics::record(QStringLiteral("left a discarded worktree for the next start's sweep: ") + worktree.path);
        return false;
    }
    if (const std::optional<QString> safe = pathInWorktreesBase(worktree.path, QString())) {
        if (const auto unfinished = findUnfinishedWorktree(*safe, {repo})) {
            removeUnfinishedWorktree(*unfinished, *safe);
        } else {
            // Only this worktree's entry goes, whatever it holds.
            GitTool::run(repo, {QStringLiteral("worktree"), QStringLiteral("remove"), QStringLiteral("--force"),
                                QStringLiteral("--"), *safe});
            if (folderState(*safe) == FolderState::empty)
                QDir().rmdir(*safe);
        }
    } else {
        Diagnostics::record(QStringLiteral("blocked unsafe worktree removal path"));
    }

    // Only branches the application made are ever deleted.
    if (!worktree.branch.startsWith(QLatin1String(managedBranchPrefix)))
        return true;
    if (!isValidBranchName(worktree.branch))
        return true;
    GitTool::run(repo, {QStringLiteral("branch"), QStringLiteral("-D"), worktree.branch});
    return true;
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
        } else if (unfinished->why != KeptBecause::nothing) {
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
    if (const Keep kept = removeWorktreeUnlessKept(lock, repo, worktree, {}); kept.why != KeptBecause::nothing) {
        Diagnostics::record(keptLine(kept.why, QStringLiteral("leftover worktree"), worktree));
        return;
    }
    Diagnostics::record(QStringLiteral("removed leftover worktree: ") + worktree);

    // Only the branch made for this very folder, and only when it holds
    // nothing of its own.
    if (checkedOut != own)
        return;
    if (const Keep kept = deleteBranchUnlessKept(lock, repo, own); kept.why == KeptBecause::nothing)
        Diagnostics::record(QStringLiteral("removed branch of leftover worktree: ") + own);
    else
        Diagnostics::record(keptLine(kept.why, QStringLiteral("branch of leftover worktree"), own));
}

} // namespace quelvar::GitService
