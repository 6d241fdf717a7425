#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// Helpers shared by the worktree, arena and ship operations.
namespace quelvar::GitService::worktreeDetail {

// The trimmed output of "rev-parse --verify HEAD": HEAD's commit, or empty
// when there is none (no repository, no commit yet).
QString verifiedHead(const QString &folder);

// True when `name` is a branch name Git accepts ("check-ref-format --branch")
// and cannot be read as an option.
bool isValidBranchName(const QString &name);

// The path to hand to Git when `path` names an entry directly inside the
// worktrees folder whose name ends in `suffix`: symbolic links are resolved,
// so a link planted there never leads Git to a folder elsewhere.
std::optional<QString> pathInWorktreesBase(const QString &path, const QString &suffix);

// The application's branch made for the worktree folder `path`:
// "brenvaldium/" and the short id its name ends in.
QString branchMadeFor(const QString &path);

// Said after a failed merge whose abort left the merge pending.
inline constexpr const char *mergeNotAbortedSuffix =
    " The merge could not be aborted; finish or abort it in your checkout.";

// Runs "merge --abort" and answers whether the checkout is free of a pending
// merge afterwards.
bool abortMerge(const QString &repo);

// Git's common folder of the checkout or worktree at `repo`, resolved;
// empty when it is none (or Git cannot tell).
QString commonFolderOf(const QString &repo);

// Whether `a` and `b` name one place once symbolic links are resolved; a
// path that does not exist is resolved up to its folder.
bool sameLocation(const QString &a, const QString &b);

// What is at `path`, as far as it can be read; links are not followed.
enum class FolderState {
    absent,     // nothing is there
    notAFolder, // a file, or a link (to a folder or not)
    empty,      // a folder that was listed and holds nothing
    notEmpty,   // a folder that holds something
    unreadable, // a folder that cannot be listed, or whose place cannot be looked at
};
FolderState folderState(const QString &path);

// The administrative folder that the ".git" file in the folder `path` names
// (absolute); nothing without such a file (links are not followed).
std::optional<QString> adminFolderNamedBy(const QString &path);
// The administrative folder that the ".git" file in the folder `path`
// names, only when it is one of the repository's own: directly in the
// "worktrees" folder of the common Git folder of `repo`, or, with `repo`
// empty, of the checkout whose ".git" folder holds it. Nothing for a ".git"
// file that names any other place: the clean-ups look nowhere else.
std::optional<QString> ownAdminFolderOf(const QString &path, const QString &repo);

// A linked worktree whose "worktree add" was stopped before it finished.
struct UnfinishedWorktree {
    QString repo;  // the checkout whose ".git" folder holds `admin`
    QString admin; // Git's administrative folder for it, in ".git/worktrees"
};

// The unfinished worktree at `path`, a folder of the worktrees folder that
// may be empty or gone, however much of it Git wrote. Its administrative
// folder is the one its ".git" file names, else one of `repositories`'. It
// counts only while the lock "worktree add" takes still says "initializing"
// (a lock the user took says something else), or while the administrative
// folder is empty (Git's clean-up after a signal was itself cut short), and
// while it is this folder's:
// its "gitdir" file names the folder, or, before Git wrote that, the
// folder's ".git" file names it, or, before either, its name is the one Git
// gives the folder. Reads files and runs "rev-parse" in the repositories.
std::optional<UnfinishedWorktree> findUnfinishedWorktree(const QString &path, const QStringList &repositories);

// Removes a folder and everything in it; links are removed, never followed.
// True when nothing is left at `path`.
bool removeTree(const QString &path);

// Removes the folder at `path` with all it holds, then the administrative
// folder, which is Git's entry for it; no other worktree's entry is touched.
// True when both folders are gone.
bool removeUnfinishedWorktree(const UnfinishedWorktree &worktree, const QString &path);

} // namespace quelvar::GitService::worktreeDetail
