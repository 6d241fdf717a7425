#pragma once

#include "services/git/Worktree.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QUuid>

// Delete Session's removals of a session's worktree, on record from the
// moment the user confirmed one until it has run: a removal that the quit's
// deadline, or a crash, cut short is finished at the next start with what
// the user accepted, not taken for a leftover whose changes nobody gave up.
//
// One file a session, "<UUID>.json" in the support folder's
// "worktree-removals" folder, written durably: the session's id, its
// repository, the worktree's folder and the changes the user accepted to
// lose.
namespace quelvar::GitService {

struct ConfirmedRemoval {
    QUuid session;
    QString repo;        // the repository's folder
    QString worktree;    // the worktree's folder
    QStringList mayLose; // WorktreeDeletionPreview::changes, as the user accepted them

    bool operator==(const ConfirmedRemoval &) const = default;
};

// The folder of the records, created when missing; empty when it cannot be.
QString confirmedRemovalsFolder();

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

// Runs the removal as removeWorktree() decides it, forced only for the
// changes the user accepted (anything else keeps the folder, with a
// diagnostics line), then deletes its record. Blocking: call off the GUI
// thread.
KeptLeftover finishConfirmedRemoval(const ConfirmedRemoval &removal);

} // namespace quelvar::GitService
