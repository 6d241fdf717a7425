#pragma once

#include "core/Timestamp.h"
#include "services/git/Worktree.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <atomic>
#include <optional>

class QThreadPool;

// Delete Session's removals of a session's worktree, on record from the
// moment the user confirmed one until it has run: a removal that the quit's
// deadline, or a crash, cut short is finished at the next start with what
// the user accepted, not taken for a leftover whose changes nobody gave up.
//
// One file a session, "<UUID>.json" in the support folder's
// "worktree-removals" folder, written durably: the session's id, its
// repository, the worktree's folder, the changes the user accepted to lose
// and when they were accepted.
//
// The removal itself begins with one rename: the worktree's folder goes to
// "<setAsidePrefix><UUID>" in the worktrees folder, then Git's entry for it
// goes, then that folder is deleted. Before the rename the keep rule decides
// (WorktreeKeepRule.h); after it, whatever is left there is what the user
// agreed to lose, however the deletion was cut short.
namespace quelvar::GitService {

struct ConfirmedRemoval {
    QUuid session;
    QString repo;        // the repository's folder
    QString worktree;    // the worktree's folder
    QStringList mayLose; // WorktreeDeletionPreview::changes, as the user accepted them
    // When the user accepted them, as answerTime() tells it: a change
    // written at or after it (in its second, where the file system stamps
    // whole seconds) keeps the worktree. A record written without it counts
    // from the record's own last write.
    std::optional<Timestamp> acceptedAt;

    bool operator==(const ConfirmedRemoval &) const = default;
};

// The time now for ConfirmedRemoval::acceptedAt, as the worktrees' own file
// system stamps it: a small file made in the worktrees folder, with that
// file system's clock and resolution, and removed again (nothing is synced,
// so the GUI thread may ask). Where no file can be made there, the kernel's
// coarse clock, which local file systems stamp changes with. Anything
// written in a worktree after this call is stamped at or after it.
Timestamp answerTime();

// The folder of the records, created when missing; empty when it cannot be.
QString confirmedRemovalsFolder();

// Removes what a crash may leave of the short-lived files made here: the
// files answerTime() makes in the worktrees folder, and the temporary files
// of a record's write in the records' folder. Only those regular files go,
// nothing else, and nothing in a subfolder. For the start, once it holds
// the session store's lock and before anything of its own makes them: no
// other instance uses these folders then.
void removeStrayTemporaryFiles();

// Puts the removal on record, durably; Delete Session does so before the
// session's files are deleted. False, with a diagnostics line, when it
// cannot be written: the removal then runs without a record, as a removal
// did before records.
bool recordConfirmedRemoval(const ConfirmedRemoval &removal);

// Every removal on record. A record that cannot be read or decoded is named
// by a diagnostics line and deleted: without what the user accepted, its
// worktree is a leftover like any other, which the sweep keeps while it
// holds changes. Reads the folder; runs no Git.
QList<ConfirmedRemoval> confirmedRemovals();

// Deletes the session's record.
void forgetConfirmedRemoval(const QUuid &session);

// Where the session's worktree is set aside once its removal has begun:
// "<setAsidePrefix><UUID>" in the worktrees folder, beside the worktree.
// Empty when there is no worktrees folder.
QString setAsideFolderOf(const QUuid &session);

// Runs the removal, blocking (call off the GUI thread):
//  - Not begun (nothing set aside): as removeWorktree() decides it, forced
//    only for the changes the user accepted and made before the answer
//    (anything else keeps the folder, with a diagnostics line), the folder
//    set aside as it goes.
//  - Begun: Git's entry for the worktree goes (unless something is at its
//    folder again), and the folder set aside is deleted, whatever is in it.
//  - Its repository gone: nothing can tell what the worktree holds, and
//    its folder stays as it is; the record is deleted.
// The record stays until the folder and Git's entry are gone, or until the
// rule kept the worktree for a reason that stays (a change, a commit of its
// own, a lock, a part it cannot read, …; not Git failing, a change under
// way, nor a folder that could not be set aside, which a diagnostics line
// names with the system's words); then it is deleted. With `giveUp`: once
// it is set, nothing more is started and the wait for the repository's
// lock ends, and the record stays for the next start. Answers what stays of
// the worktree.
KeptLeftover finishConfirmedRemoval(const ConfirmedRemoval &removal, const std::atomic<bool> *giveUp = nullptr);

// The start's part: finishes every removal on record, as
// finishConfirmedRemoval() does, but for one whose worktree `held` (the
// worktrees the loaded sessions hold) names: that removal was never carried
// out (its session's file is still there), so its record is deleted and
// the session keeps its worktree. A folder set aside whose record is gone
// (it could not be read) is deleted too. Answers the worktree folders the
// records named, as named and resolved, for the sweep to leave alone.
// Blocking.
QStringList finishConfirmedRemovals(const QStringList &held, const std::atomic<bool> *giveUp = nullptr);

// Where confirmed removals run: Delete Session's, and the start's. Several
// at once, each waiting for its repository's lock. The quit waits for it.
QThreadPool *confirmedRemovalQueue();

} // namespace quelvar::GitService
