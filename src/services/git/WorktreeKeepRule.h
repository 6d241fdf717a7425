#pragma once

#include "services/git/Worktree.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <memory>
#include <mutex>
#include <optional>

// What decides whether a clean-up may take one of the application's
// worktrees or branches away, and the taking itself. Every clean-up goes
// through here: Delete Session, the start-up sweep with its step for
// branches left without their worktree and Retry Safe Setup's clearing.
// The arena's discard takes only the lock: the user chose to discard what
// its worktree and branch hold.
//
// The rule: nothing the user made goes. A worktree goes only when a local
// branch or another worktree's HEAD holds its HEAD; a branch goes only when
// it holds nothing of its own. What cannot be read, and what Git cannot
// tell, is kept.
namespace quelvar::GitService::worktreeDetail {

// The lock under which one repository's worktrees and branches change: an
// add, or a removal from its check to its act. A removal counts another
// worktree or branch as the holder of a commit; under the lock no other
// removal of the application takes that holder away meanwhile. It is the
// repository's whichever of its folders names it (its checkout, a linked
// worktree of it or a link to either): it is keyed by the repository's
// common Git folder, resolved.
class RepositoryLock {
public:
    // Blocks until the calling thread holds the lock of the repository that
    // `folder` belongs to.
    explicit RepositoryLock(const QString &folder);
    RepositoryLock(const RepositoryLock &) = delete;
    RepositoryLock &operator=(const RepositoryLock &) = delete;

    // Whether `folder` belongs to the repository this lock is for.
    bool covers(const QString &folder) const;

private:
    QString m_key;
    std::shared_ptr<std::mutex> m_mutex;
    std::unique_lock<std::mutex> m_held;
};

// A worktree of a repository, as "worktree list" tells it.
struct ListedWorktree {
    QString path;
    QString head;          // its HEAD's commit; zeros before the first commit, or when Git cannot read it
    QString branch;        // "refs/heads/<name>" while it has a branch checked out
    bool prunable = false; // its folder is gone (or cannot be looked at)
    bool locked = false;   // "worktree lock", by its user or by an add under way
};

// The worktrees of `repo`, its main one first; nothing when Git cannot tell.
// A worktree whose administrative folder Git cannot read is left out.
std::optional<QList<ListedWorktree>> listWorktrees(const QString &repo);

// The commit the local branch `name` points at; empty when there is no such
// branch (or no repository).
QString branchTip(const QString &repo, const QString &name);

// The worktree of `repo` (one of its `worktrees`) that keeps the branch
// `name` from being deleted: one that has it checked out, or is rebasing or
// bisecting it, as Git itself counts them. Its path, or the folder that
// cannot be read to tell; nothing when none does.
std::optional<QString> worktreeUsingBranch(const QString &repo, const QList<ListedWorktree> &worktrees,
                                           const QString &name);

// The first part of the linked worktree at `path` that cannot be read: the
// folder itself, its ".git" file, the administrative folder that file names
// or the HEAD in it. Empty when each of them can be read or is not there.
QString firstUnreadablePart(const QString &path);

// What a removal checks besides the worktree's HEAD.
struct RemovalChecks {
    // "worktree remove --force": uncommitted and untracked changes go with
    // it (Delete Session asked first). Otherwise such changes keep the
    // worktree, and Git checks the files once more as it removes it.
    bool force = false;
    // The branch whose commits must be held elsewhere too, and which does
    // not count as a holder; empty for none. Its own branch holds a
    // worktree's HEAD unless it is named here.
    QString alsoTheBranch;
    // Only tell what would be kept; nothing is removed.
    bool dryRun = false;
};

// Removes the worktree of the repository at `path` and Git's entry for it,
// and no other worktree's entry, unless that could lose something the user
// made. It stays when:
//  - a part of it cannot be read (unreadable);
//  - Git cannot list the repository's worktrees (gitFailed);
//  - Git lists no worktree at `path` and something is there (notAWorktree;
//    an empty folder goes);
//  - it is locked (locked);
//  - unless forced, it holds uncommitted or untracked changes
//    (uncommittedWork);
//  - its HEAD, or the branch in `checks`, holds a commit that no other
//    local branch (its own counts, unless named in `checks`) and no other
//    worktree's HEAD holds (commitsOfItsOwn);
//  - its HEAD moved while it was checked (changedMeanwhile): HEAD is read
//    again just before the removal;
//  - Git refused the removal (refused).
// A worktree whose folder is gone, or whose HEAD has no commit yet, holds
// no HEAD of its own. The caller holds the repository's lock.
KeptBecause removeWorktreeUnlessKept(const RepositoryLock &lock, const QString &repo, const QString &path,
                                     const RemovalChecks &checks);

// Deletes the application's branch `name` unless it holds something of its
// own: it goes only when every commit on it is on another local branch too,
// or at the HEAD of another worktree of `repo` whose folder is there (a
// branch still at the commit it was made from counts no differently: that
// commit may be one nothing else holds any more; commitsOfItsOwn
// otherwise), and no worktree has it checked out, or is rebasing or
// bisecting it (checkedOut: worktreeUsingBranch()). The deletion
// names the tip it checked, so a branch moved since stays
// (changedMeanwhile). A name that is not one of the application's branches
// is not touched (notAWorktree). nothing when the branch is gone (or was
// not there). The caller holds the repository's lock.
KeptBecause deleteBranchUnlessKept(const RepositoryLock &lock, const QString &repo, const QString &name,
                                   bool dryRun = false);

// The diagnostics line for what a clean-up kept: `what` (such as "leftover
// worktree") and why, then `path`. Empty for KeptBecause::nothing.
QString keptLine(KeptBecause kept, const QString &what, const QString &path);

// Runs the hook set by setBetweenCheckAndActForTesting(), if any.
void betweenCheckAndAct(const QString &what);

} // namespace quelvar::GitService::worktreeDetail
