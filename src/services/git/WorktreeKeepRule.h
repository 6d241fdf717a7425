#pragma once

#include "core/Timestamp.h"
#include "services/git/RepositoryLock.h"
#include "services/git/Worktree.h"

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <atomic>
#include <functional>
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
// tell, is kept. Each decision is taken twice: once, then again just
// before the act, so that what changed meanwhile (a holder that went, a
// checkout of the branch) is seen; what changes after that is Git's own to
// check.
namespace quelvar::GitService::worktreeDetail {

// A decision to keep, and the part it is about where that matters: the
// part that cannot be read, the worktree that has the branch checked out,
// the HEAD Git cannot read; for notSetAside, what the system said.
struct Keep {
    KeptBecause why = KeptBecause::nothing;
    QString where;

    bool operator==(const Keep &) const = default;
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

// What keeps the branch `name` of `repo` (whose worktrees are `worktrees`)
// from being deleted, as Git itself counts it and more: a worktree that has
// it checked out, or is rebasing or bisecting it (checkedOut, with its
// path), also one Git leaves out of its list because its HEAD or gitdir
// cannot be read; the administrative folders, or a file in them, that
// cannot be read to tell (unreadable, with that part); Git failing
// (gitFailed). Nothing when none does.
Keep branchInUse(const QString &repo, const QList<ListedWorktree> &worktrees, const QString &name);

// The first part of the linked worktree at `path` that cannot be read, or
// that stops Git's removal halfway: the folder itself, its ".git" file, the
// administrative folder that file names or the HEAD in it, then anything in
// the folder or in the administrative folder, links not followed: a folder
// that cannot be listed, searched or changed, or a file that cannot be
// read. The administrative folder counts only when it is the repository's
// own (ownAdminFolderOf() with `repo`); no other place is looked at. What
// goes while it looks is not a part that cannot be read. Empty when each
// of them can, or is not there.
QString firstUnreadablePart(const QString &path, const QString &repo = {});
// Runs `hook` whenever that walk is about to ask whether it may list, enter
// and change a folder (`refused` false), and when it was refused (`refused`
// true), with the folder's path; an empty one runs nothing.
void setFolderAskedForTesting(std::function<void(const QString &folder, bool refused)> hook);

// The uncommitted and untracked changes of the worktree at `folder`, one
// entry a file, untracked files one by one (a rename's entry holds both of
// its paths); nothing when Git cannot tell. `unreadable` gets a folder Git
// said it could not open, and then the list is not whole.
std::optional<QStringList> uncommittedChanges(const QString &folder, QString *unreadable = nullptr);

// Whether the branch `name` holds commits that no other local branch and
// no HEAD of another worktree of `repo` (other than the one at `except`)
// holds. Nothing when Git cannot tell.
std::optional<bool> branchHoldsCommitsOfItsOwn(const QString &repo, const QString &name, const QString &except);

// What a removal checks besides the worktree's HEAD.
struct RemovalChecks {
    // The uncommitted and untracked changes that may go with it
    // ("worktree remove --force"), as uncommittedChanges() lists them: one
    // that is not listed keeps it (uncommittedWork). With none of them in
    // the worktree, Git checks the files once more as it removes it.
    QSet<QString> mayLose;
    // When the user accepted to lose `mayLose`, as the worktrees' file
    // system stamps it (GitService::answerTime()): a change counts as one of
    // them only while none of its files was written, nor had its status
    // changed, at or after that time (stampedAtOrAfter(), in
    // core/Timestamp.h). What is written after the answer, also to a file
    // whose change was accepted, keeps the worktree as any other change
    // does. None: the entries alone decide.
    std::optional<Timestamp> acceptedAt;
    // Every uncommitted change may go: for telling beforehand what would
    // stay when the user accepts to lose the changes shown.
    bool mayLoseAny = false;
    // The branch whose commits must be held elsewhere too, and which does
    // not count as a holder; empty for none. Its own branch holds a
    // worktree's HEAD unless it is named here.
    QString alsoTheBranch;
    // Only tell what would be kept; nothing is removed.
    bool dryRun = false;
    // Where the worktree's folder goes, with one rename in its own folder,
    // when it is removed, before anything in it is deleted: from then on
    // what is there is what the user agreed to lose, however the deletion
    // is cut short. Git's entry goes next; deleting that folder is the
    // caller's (removeTree()). A rename that fails removes nothing
    // (notSetAside, with the system's words). Empty: Git removes the folder
    // in place.
    QString setAside;
};


// Removes the worktree of the repository at `path` and Git's entry for it,
// and no other worktree's entry, unless that could lose something the user
// made. It stays when:
//  - a part of it cannot be read, or stops a removal halfway
//    (unreadable: firstUnreadablePart(), or a folder Git says it cannot
//    open);
//  - Git cannot list the repository's worktrees, or tell its changes
//    (gitFailed);
//  - Git lists no worktree at `path` and something is there (notAWorktree;
//    an empty folder goes);
//  - it is locked (locked);
//  - Git lists it with no commit and no branch: its HEAD cannot be read as
//    either (brokenHead, where: the HEAD file);
//  - its administrative folder holds a submodule's Git folder: Git refuses
//    the unforced removal while the submodule is checked out, and the
//    forced one would take the submodule's commits (refused, where: that
//    "modules" folder);
//  - it holds an uncommitted or untracked change that `checks` does not let
//    go (uncommittedWork);
//  - its HEAD, or the branch in `checks`, holds a commit that no other
//    local branch (its own counts, unless named in `checks`) and no other
//    worktree's HEAD holds (commitsOfItsOwn);
//  - its HEAD, its branch or the branch in `checks` moved while it was
//    checked (changedMeanwhile);
//  - Git refused the removal (refused);
//  - its folder could not be set aside as `checks` asks (notSetAside).
// A worktree whose folder is gone holds nothing uncommitted; its HEAD is
// checked as any other's. The whole check runs again just before the
// removal. The caller holds the repository's lock; only a dry run, which
// changes nothing (Delete Session's question), may pass one that is
// RepositoryLock::notTaken: any other call without it asserts, and where
// assertions are compiled out acts on nothing (lockNotHeld).
Keep removeWorktreeUnlessKept(const RepositoryLock &lock, const QString &repo, const QString &path,
                              const RemovalChecks &checks);

// Deletes the application's branch `name` unless it holds something of its
// own: it goes only when every commit on it is on another local branch too,
// or at the HEAD of another worktree of `repo` whose folder is there (a
// branch still at the commit it was made from counts no differently: that
// commit may be one nothing else holds any more; commitsOfItsOwn
// otherwise), and nothing keeps it in use (branchInUse()). The whole check
// runs again just before the deletion, which names the tip it checked and
// never goes through a symbolic reference, so a branch moved since stays
// (changedMeanwhile). A name that is not one of the application's
// branches, or that is a symbolic reference, is not touched (notAWorktree).
// Nothing when the branch is gone (or was not there). The caller holds the
// repository's lock; only a dry run may pass one that is
// RepositoryLock::notTaken (otherwise as removeWorktreeUnlessKept()).
Keep deleteBranchUnlessKept(const RepositoryLock &lock, const QString &repo, const QString &name,
                            bool dryRun = false);

// How Delete Session removes a session's worktree: removeWorktree() with
// the changes the user accepted to lose, when they accepted them, where the
// folder is set aside (RemovalChecks), and what ends the wait for the
// repository's lock.
struct SessionWorktreeRemoval {
    QStringList mayLose;
    std::optional<Timestamp> acceptedAt;
    QString setAside;
    const std::atomic<bool> *giveUp = nullptr;
};

// removeWorktree() as `how` says. Nothing when the repository's lock was
// not taken (`giveUp` was set while it waited): nothing was done.
std::optional<KeptLeftover> removeSessionWorktree(const QString &repo, const QString &path, const QUuid &sessionID,
                                                  const SessionWorktreeRemoval &how);

// The diagnostics line for what a clean-up kept: `what` (such as "leftover
// worktree") and why, then `path`. Empty for KeptBecause::nothing.
QString keptLine(KeptBecause kept, const QString &what, const QString &path);

// Runs the hook set by setBetweenCheckAndActForTesting(), if any.
void betweenCheckAndAct(const QString &what);

} // namespace quelvar::GitService::worktreeDetail
