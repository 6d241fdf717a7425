#pragma once

#include "services/git/ShipOutcome.h"

#include <QString>
#include <QStringList>
#include <QUuid>

#include <atomic>
#include <functional>
#include <optional>

// Managed worktrees: a worktree of its own for an isolated session, a
// subagent or an arena competitor, so that the agent's edits stay out of the
// user's checkout until they are adopted. Blocking; call off the GUI thread.
namespace quelvar::GitService {

// The prefix of every branch the application makes. It deletes no other.
inline constexpr const char *managedBranchPrefix = "brenvaldium/";

struct ManagedWorktree {
    QString path;       // absolute path of the worktree folder
    QString branch;     // "brenvaldium/" and the short identifier
    QString baseCommit; // what it was made from, as passed in ("HEAD" or a commit)

    bool operator==(const ManagedWorktree &) const = default;
};

// The first 8 characters of the identifier's canonical text, lower case.
QString shortID(const QUuid &sessionID);

// The folder that holds every managed worktree: "worktrees" in the support
// folder, or the override below. Created (with its parents) on every call;
// empty when it cannot be created.
QString worktreesBase();
// Points worktreesBase() at another folder; nothing restores the default.
void setWorktreesBaseOverrideForTesting(const std::optional<QString> &folder);
// Runs `hook` whenever a removal has checked a worktree or a branch and is
// about to act on it (to read the worktree's HEAD again, or to delete the
// branch), with the worktree's path or the branch's name; an empty one runs
// nothing. It runs under the repository's lock.
void setBetweenCheckAndActForTesting(std::function<void(const QString &what)> hook);

// The start of the name, in the worktrees folder, of a confirmed removal's
// folder once it is set aside (ConfirmedRemovals.h); the session's UUID
// follows. Such a folder is no leftover.
inline constexpr const char *setAsidePrefix = ".removing-";

// The folder a session's worktree of `repo` gets:
// <worktreesBase>/<repo folder name>-<short id>.
QString managedWorktreePath(const QString &repo, const QUuid &sessionID);

// Makes branch "brenvaldium/<short id>" at `baseCommit` checked out in a new
// worktree at managedWorktreePath(). Nothing when `repo` is not a work tree
// or Git fails (the branch or the folder already exists, among others); then
// `failure`, when given, gets why: what Git printed on its error output
// without its progress lines, or what kept Git from running. One add of a
// repository runs at a time; with `giveUp`, the wait for another ends, and
// the add fails, once `giveUp` is set.
std::optional<ManagedWorktree> createManagedWorktree(const QString &repo, const QUuid &sessionID,
                                                     const QString &baseCommit, QString *failure = nullptr,
                                                     const std::atomic<bool> *giveUp = nullptr);

// True when `path` may be removed as the managed worktree of `sessionID`: it
// lies directly in the worktrees folder (symbolic links resolved) and its
// name ends in "-" and the session's short id.
bool isManagedWorktreePath(const QString &path, const QUuid &sessionID);

// Why a clean-up kept one of the application's worktrees or branches.
enum class KeptBecause {
    nothing,          // nothing was kept: it went, or was not there
    uncommittedWork,  // the worktree holds uncommitted or untracked changes
    commitsOfItsOwn,  // its HEAD or the branch holds commits that no other local branch and no other
                      // worktree's HEAD holds
    locked,           // the worktree is locked ("git worktree lock")
    unreadable,       // a part of it (or of a worktree that may have the branch checked out) cannot be
                      // read, or a folder in it cannot be changed: what it holds cannot be told, nor
                      // could it be removed whole
    brokenHead,       // its HEAD holds what Git cannot read as a commit or a branch
    notAWorktree,     // what is at the folder is no worktree of the repository, or the branch is not the
                      // application's (another name, or a symbolic reference)
    changedMeanwhile, // its HEAD or the branch moved while it was checked
    checkedOut,       // the branch is checked out in another worktree (or rebased or bisected there)
    gitFailed,        // Git could not tell (it failed, or ran too long)
    refused,          // Git refused the removal (a worktree with submodules, for one)
    lockNotHeld,      // the clean-up would have acted without holding the repository's lock
    notSetAside,      // its folder could not be moved aside to be removed (the folder is in use, or the
                      // worktrees folder cannot be changed): nothing of it was removed
};

// What a clean-up of a session's worktree left in place, with what advice
// on it needs to name.
struct KeptLeftover {
    KeptBecause kept = KeptBecause::nothing;
    QString path;      // the folder that stays; empty when none does
    QString branch;    // the branch that stays; empty when none does
    QString where;     // unreadable: the first part that cannot be read or changed; checkedOut: the
                       // worktree that has the branch checked out; brokenHead: the HEAD file; refused:
                       // the submodule's Git folder ("modules") that keeps it, when that is why;
                       // notSetAside: what the system said when the folder could not be moved
    QString worktree;  // the worktree's folder as Git's entry names it, also when the folder is gone
    QString newBranch; // a branch name the repository does not have yet, for the user's work
    QString moveTo;    // notAWorktree: a free place outside the worktrees folder to move the folder to
    bool whereIsAnotherUsers = false; // unreadable: `where` belongs to another user

    // Whether the worktree's folder stays.
    bool keepsFolder() const { return kept != KeptBecause::nothing && !path.isEmpty(); }

    bool operator==(const KeptLeftover &) const = default;
};

// What Delete Session would do to a session's worktree if it ran now.
struct WorktreeDeletionPreview {
    // Its uncommitted and untracked changes, one entry a file (untracked
    // files one by one), as "status --porcelain -z" tells them.
    QStringList changes;
    // What would stay if those changes may go.
    KeptLeftover kept;
    // The session's branch, which stays, when it holds commits that no other
    // local branch holds.
    QString branchWithCommits;

    bool operator==(const WorktreeDeletionPreview &) const = default;
};

// Removes a session's worktree folder and Git's entry for it; the branch
// stays. No other worktree's entry is touched, also when its folder is gone.
// A path read back from a session file is only acted on when
// isManagedWorktreePath() accepts it; any other path is left alone.
//
// Uncommitted and untracked changes go with it ("worktree remove --force")
// only when each is one of `mayLose` (entries as
// WorktreeDeletionPreview::changes has them: what the user was shown and
// accepted to lose). A change that is not keeps the worktree; with none,
// Git checks the files once more as it removes it. Files Git ignores (a
// ".env", an ignored nested clone) are no change: they go with it either
// way, as Git's own command takes them. A worktree whose administrative
// folder holds a submodule's Git folder is never forced: it stays
// (refused).
//
// The worktree goes only when that leaves no commit on no reference and
// everything about it can be read: worktreeDetail::removeWorktreeUnlessKept
// decides, with the session's own branch counting as a holder. A worktree
// kept so stays whole, a diagnostics line says why, and the answer says
// what stays and why.
//
// A worktree that Git was stopped while making (still locked by "worktree
// add", or with its administrative folder emptied, however little of it Git
// wrote: see worktreeDetail::findUnfinishedWorktree) goes with Git's
// administrative folder for it, and the session's branch goes with it when
// it holds nothing of its own (worktreeDetail::deleteBranchUnlessKept). A
// folder left empty goes too. When no worktree was ever made (no ".git" in
// the folder, and no worktree of `repo` has the session's branch checked
// out), the branch goes on the same terms: Git was stopped after it made the
// branch, or its clean-up took the rest away.
//
// The check and the removal are one step under the repository's lock.
KeptLeftover removeWorktree(const QString &repo, const QString &path, const QUuid &sessionID,
                            const QStringList &mayLose = {});

// What removeWorktree() would find if it ran now, with every change the
// worktree holds allowed to go; removes nothing. It takes no lock, so it
// never waits for another change of the repository's worktrees (a chat's
// worktree being made); the removal decides again under the lock.
WorktreeDeletionPreview previewRemoveWorktree(const QString &repo, const QString &path, const QUuid &sessionID);

// Clears what an earlier "worktree add" for the session left at `path` (its
// managedWorktreePath()) before the add runs again, and answers what stays
// in the way: the way is clear when nothing is at `path` and `repo` has no
// branch "brenvaldium/<short id>". A worktree Git was stopped while making,
// or a branch left without its worktree, goes as removeWorktree() takes it.
// A worktree Git finished (the add failed after it, in a post-checkout hook
// for one) goes, with its branch, only when that loses nothing: nothing
// uncommitted or untracked in it, and every commit at its HEAD and on its
// branch held by another local branch or the HEAD of another worktree, and
// every part of it readable; Git checks the files once more as it removes
// it. Files Git ignores are not the user's changes: they go with it, as Git's
// own "worktree remove" takes them. Otherwise it stays whole, as
// does anything at `path` that is not such a worktree; a diagnostics line
// says what was kept and why. The check and the removal are one step under
// the repository's lock.
KeptLeftover clearFailedWorktreeAdd(const QString &repo, const QString &path, const QUuid &sessionID);

// Deletes the branch the application made for the worktree folder `path`
// ("brenvaldium/" and the short id its name ends in) when there is nothing
// at `path`, or an empty folder: a stored session names the folder, but Git
// was stopped after it made the branch and before the worktree, or its
// clean-up took the worktree away. The folder stays. Callers pass the
// repository the session's file names as `repositories`; the branch goes
// only in one whose folder name the worktree's name begins with, only when
// no worktree there has the branch checked out, and only when it holds
// nothing of its own, as removeWorktree() has it; a folder that cannot be
// read keeps it. A path outside the worktrees folder is left alone. Writes a
// diagnostics line for a branch it deletes. The check and the deletion are
// one step under each repository's lock.
void removeBranchOfMissingWorktree(const QString &path, const QStringList &repositories);

// Removes the worktree's folder and Git's entry for it (only inside the
// worktrees folder, and no other worktree's entry) and then its branch, when
// the branch is one of the application's own and a valid branch name,
// whatever either holds: the user chose to discard them. Under the
// repository's lock, so that no other removal counts them as holders while
// they go. With `giveUp`, the wait for that lock ends once `giveUp` is set,
// and then nothing is removed (the start-up sweep takes it later). True when
// it ran; it reports nothing else.
bool discardWorktree(const QString &repo, const ManagedWorktree &worktree, const std::atomic<bool> *giveUp = nullptr);

// True when `path` is a linked worktree that Git was stopped while making:
// the folder has no ".git" file yet (or an empty one), its administrative
// folder is empty, or that folder still holds the lock that "worktree add"
// takes while it checks the files out, and the checkout's index is missing
// or locked.
// Reads a few files and runs no Git, so it may run on any thread.
bool isUnfinishedWorktree(const QString &path);

// Folders directly in the worktrees folder that `referenced` (worktree paths
// that sessions hold) does not name, symbolic links resolved: what a run that
// crashed, or quit before its clean-up finished, left behind. A confirmed
// removal's folder set aside (setAsidePrefix) is not one of them. Lists one
// folder and runs no Git.
QStringList unreferencedWorktrees(const QStringList &referenced);

// Removes one folder unreferencedWorktrees() named, when it is a linked
// worktree of a repository with no uncommitted changes (untracked files and
// submodule edits count; Git checks again as it removes it, and ignored
// files go with it) whose HEAD a local branch or another worktree's HEAD
// holds, as removeWorktree() has it; and then the branch the application
// made for it ("brenvaldium/" and the short id its name ends in), when it
// had that branch checked out and the branch holds nothing of its own, as
// removeWorktree() has it. Anything else stays: a folder Git does not know
// as a worktree, one that cannot be read, a worktree with changes or with a
// HEAD nothing else holds, any other branch, one with commits of its own.
// Only that worktree's entry goes, never another's. A worktree that Git was
// stopped while making goes as removeWorktree() takes one, whatever its
// files: nothing worked in it; Git's administrative folder for it is looked
// for in `repositories` (the checkouts the application knows) when the
// folder does not name it. An empty folder goes and its branch stays: no
// session names the repository it was made in. The check and the removal
// are one step under the repository's lock. Writes one diagnostics line for
// what it removed or kept, naming the folder.
void removeLeftoverWorktree(const QString &path, const QStringList &repositories = {});

// Merges `branch` (a subagent's) into the checkout of `repo` with
// "merge --no-ff". The checkout must have no uncommitted changes. Refused
// before the merge, naming the paths, when the branch writes a path that the
// checkout holds as an untracked or ignored file, or as a folder with such
// files in it at any depth. A merge that fails is aborted, so the checkout
// stays as it was, and the detail says so.
GitOutcome mergeWorktreeBranch(const QString &repo, const QString &branch);

} // namespace quelvar::GitService
