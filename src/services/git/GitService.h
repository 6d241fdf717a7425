#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// The application's Git operations on a working folder: stateless, blocking
// functions that run /usr/bin/git through GitTool. Call them off the GUI
// thread (BlockingWork's queues or a worker). Folders are absolute paths.
//
// Queries fail quietly into a neutral value (false, nothing, 0, an empty
// list); changing operations report true or false.
namespace quelvar::GitService {

// --- Queries ---------------------------------------------------------------

// True when `folder` lies inside a Git work tree.
bool isRepo(const QString &folder);

// The checked-out branch; nothing outside a repository, before the first
// commit, and on a detached HEAD.
std::optional<QString> branch(const QString &folder);

// The number of changed paths ("status --porcelain" entries, each untracked
// file one, as in the working-tree diff, also inside an untracked folder;
// submodule edits included, whatever a submodule's "ignore" setting says);
// 0 when Git fails.
int changedFileCount(const QString &folder);

// Tracked and untracked, non-ignored files, in Git's order, at most `limit`.
QStringList listFiles(const QString &folder, int limit);

// --- Working-tree diff -----------------------------------------------------

struct DiffText {
    // The unified diff: tracked changes, then one "/dev/null" diff per
    // untracked file.
    QString text;
    // False when Git could not produce the diff (not a repository, an
    // unreadable repository, a time-out); `error` then holds Git's words.
    bool ok = true;
    QString error;
};

// The working tree against `base` (a commit), or against HEAD when `base` is
// absent, staged changes and untracked files included. A repository without
// commits is compared with the empty tree, so its staged new files show.
DiffText loadFullDiff(const QString &folder, const std::optional<QString> &base = std::nullopt);

// The text of loadFullDiff(); empty when nothing changed or Git failed.
QString fullDiff(const QString &folder, const std::optional<QString> &base = std::nullopt);

// One hunk of a single file's diff, with that file's header lines, as a patch
// that "git apply" takes (ending in exactly one line feed). The hunk is the
// first whose header line equals `hunkHeader`. When `hunkLines` is given (the
// hunk's lines after its header, as the diff parser lists them), the hunk's
// text must equal them too; a hunk whose header line numbers moved (other
// edits staged above it) is taken by its text when exactly one hunk has that
// text. Nothing when no hunk qualifies.
std::optional<QString> extractHunkPatch(const QString &diff, const QString &hunkHeader,
                                        const std::optional<QStringList> &hunkLines = std::nullopt);

// Reverses one hunk of `path`: first looked for among the unstaged changes
// (reversed in the working tree), then among the staged ones (reversed in the
// index and the working tree). Only a hunk whose whole text equals
// `hunkHeader` and `hunkLines` is reversed. True when one hunk was reversed.
bool revertHunk(const QString &folder, const QString &path, const QString &hunkHeader,
                const QStringList &hunkLines);

// Puts one file back: a tracked file (`added` false) is restored in the index
// and the working tree from HEAD; an added or untracked file is unstaged and
// deleted. Unsafe paths are refused (see safeFilePath).
//
// A renamed file (`oldPath` given and different from `path`) is put back
// whole: its new path is unstaged and deleted, and `oldPath` is restored from
// HEAD in the index and the working tree. Both paths must be safe. True when
// both steps succeed.
//
// Nothing changes when the file that comes back would replace something Git
// does not track: a folder where the file was (with anything in it) or a file
// where one of its folders was. Nor when a path the revert writes or deletes
// holds a file other than the one the changes panel shows there: an ignored
// file, an untracked one where HEAD's file comes back, or one whose edits Git
// is told not to look at, unless its bytes are those that come back. Those
// paths are then put in `inTheWay`.
bool revertFile(const QString &folder, const QString &path, bool added,
                const std::optional<QString> &oldPath = std::nullopt, QStringList *inTheWay = nullptr);

// The first ten of `paths` joined by commas, followed by "and N more" when
// there are more: the files an operation refused to replace, for a sentence.
QString pathList(const QStringList &paths);

// The absolute path of `relative` inside `folder`, when it is safe to delete
// a single file there: `relative` is not empty, not absolute, does not climb
// out through "..", and its parent folder, with symbolic links resolved, lies
// inside the repository folder (also resolved). The file itself may be a
// symbolic link; it is never followed. The folder itself is never returned.
std::optional<QString> safeFilePath(const QString &folder, const QString &relative);

// --- Working-tree snapshots ------------------------------------------------

// The message of every snapshot commit.
inline constexpr const char *snapshotMessage = "Quelvar workspace snapshot";

// Records every file of the working folder as it is on disk (tracked files,
// and untracked files that are not ignored) in a new commit on no branch,
// with HEAD as parent when there is one. Neither the user's index, nor HEAD,
// nor any reference changes. The commit's identifier, or nothing.
std::optional<QString> snapshotWorkingTree(const QString &folder);

// The commit to compare a session's later state with: HEAD when the folder is
// clean, else a new snapshot. Nothing outside a work tree.
std::optional<QString> workspaceBaseline(const QString &folder);

// The number of files whose content differs between `baseline` and a new
// snapshot of the present state; nothing when either cannot be read.
std::optional<int> changedFileCount(const QString &folder, const QString &baseline);

// Makes the folder's files equal to `snapshot`'s: files the snapshot does not
// hold are deleted (single files only), the rest written from it. The index,
// HEAD and ignored files are left alone. `safetySnapshot` must name a commit
// recording the present state (taken by the caller just before); without one
// nothing is touched and the answer is false. Every deletion is checked before
// the first one happens. True on success.
//
// Nothing is touched either when a file of the snapshot would replace what
// the safety snapshot cannot bring back: an ignored file, or a folder holding
// ignored files or a nested repository. Those paths are then put in
// `inTheWay`.
bool restoreWorkingTree(const QString &folder, const QString &snapshot,
                        const std::optional<QString> &safetySnapshot, QStringList *inTheWay = nullptr);

} // namespace quelvar::GitService
