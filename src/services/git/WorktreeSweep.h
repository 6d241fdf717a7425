#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// The start-up sweep of leftover worktrees, and what it needs to know from
// the stored sessions beyond the sessions the application could load.
namespace quelvar::GitService {

// What the session files in a folder say about worktree folders.
struct SessionFilesVerdict {
    // Of the folder names asked about, those some session file names.
    QStringList named;
    // Set when a session file cannot be read or decoded: it could name any
    // folder, so every folder stays. Says which file, and why.
    std::optional<QString> doubt;
};

// Which of `names` (worktree folder names) the session files in `folder`
// name. The session files are the regular files whose name ends in ".json"
// (main files, backups, quarantined and set-aside copies), not the order
// file; links are not followed.
//  - A file that decodes as a stored session names what one of its strings
//    (keys included, at any depth) contains, and any folder whose name ends
//    in "-" and the short id of a UUID in its strings or its file name: a
//    session's own worktree is named after the session, even when the path
//    recorded for it was damaged.
//  - A file that cannot be read, or does not decode as a stored session
//    (cut, emptied, a byte changed, of a newer version), and a folder that
//    cannot be listed, leave the verdict in doubt.
// Blocking; reads and decodes every session file whole.
SessionFilesVerdict readSessionFiles(const QString &folder, const QStringList &names);

// The start-up sweep: removes the worktree folders that neither `referenced`
// (the worktrees the loaded sessions hold) nor any session file names, each
// as removeLeftoverWorktree() does, with `repositories` (the checkouts the
// application knows). Only the process that holds the session store's lock
// sweeps (another instance may be making worktrees its sessions name), and
// nothing is removed while a session file is in doubt; the diagnostics say
// why. The folders are listed at once, so nothing made after this call is
// taken for a leftover; the rest runs on the utility queue.
void sweepLeftoverWorktrees(const QStringList &referenced, const QStringList &repositories);

} // namespace quelvar::GitService
