#pragma once

#include <QString>
#include <QList>
#include <QStringList>

#include <atomic>
#include <memory>
#include <optional>
#include <utility>

// The start-up sweep of leftover worktrees, and what it needs to know from
// the stored sessions beyond the sessions the application could load.
namespace quelvar::GitService {

// What the session files in a folder say about worktree folders.
struct SessionFilesVerdict {
    // Of the worktree folders asked about, those some session file names.
    QStringList named;
    // Of the others, those a session file that cannot be read or decoded
    // may name, so they stay, each with which file and why.
    QList<std::pair<QString, QString>> doubted;

    bool operator==(const SessionFilesVerdict &) const = default;
};

// Which of `worktrees` (paths of worktree folders) the session files in
// `folder` name. The session files are the regular files whose name ends in
// ".json" (main files, backups, quarantined and set-aside copies), not the
// order file; links are not followed.
//  - A file that decodes as a stored session names what one of its strings
//    (keys included, at any depth) contains, and any folder whose name ends
//    in "-" and the short id of a UUID in its strings or its file name: a
//    session's own worktree is named after the session, even when the path
//    recorded for it was damaged.
//  - A file that cannot be read, or does not decode as a stored session
//    (cut, emptied, a byte changed, of a newer version), may name any
//    folder made before its last write, and then leaves that folder in
//    doubt. It names the folder of its session's short id whenever that was
//    made: the session's file names its worktree before Git makes it.
//    Such a file of a session that a main or backup file restores (it
//    decodes as that session), or of a session that has no main file any
//    more (deleted), stands for no live session and names nothing.
//  - A folder that cannot be listed leaves every worktree in doubt.
// Blocking; reads and decodes every session file whole.
SessionFilesVerdict readSessionFiles(const QString &folder, const QStringList &worktrees);

// A worktree folder a loaded session holds, and the repository its session
// file names.
struct HeldWorktree {
    QString path;
    QString repo;

    bool operator==(const HeldWorktree &) const = default;
};

// The start-up sweep: first finishes the removals Delete Session's user
// confirmed and an earlier run did not finish (finishConfirmedRemovals()),
// on confirmedRemovalQueue(), which the quit waits for, with `giveUp` as
// their give-up flag; a record whose worktree a loaded session holds is
// dropped, and that session keeps its worktree. Then, once those have run,
// on the utility queue, it removes the worktree folders that neither
// `referenced` (the worktrees the loaded sessions hold), nor such a record,
// nor any session file names, each as removeLeftoverWorktree() does, with
// `repositories` (the checkouts the application knows), and the branches of
// the worktrees in `referenced` that are not there, as
// removeBranchOfMissingWorktree() does in the repository of the session
// that holds each. Only the process that holds the session store's lock
// sweeps (another instance may be making worktrees its sessions name), and
// no folder is removed while a session file that may name it is in doubt;
// the diagnostics say why. The folders are listed at once, so nothing made
// after this call is taken for a leftover; the records are read off the
// calling thread.
void sweepLeftoverWorktrees(const QList<HeldWorktree> &referenced, const QStringList &repositories,
                            std::shared_ptr<const std::atomic<bool>> giveUp = {});

} // namespace quelvar::GitService
