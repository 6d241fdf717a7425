#pragma once

#include <QByteArray>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

// Whether a Git operation that writes files into a checkout would take the
// user's own files with it. Git refuses to overwrite an untracked file on a
// merge but replaces an ignored one (a ".env", say) without a word, a
// checkout or restore that writes a file where a folder stands deletes the
// folder with everything in it, and one that writes files where a submodule
// is deletes the submodule's working tree. The operations ask first and
// refuse, naming what is in the way.
//
// Paths stay as Git prints them, bytes: a file name need not be UTF-8, and a
// name decoded into text would name another file, or none.
namespace quelvar::GitService::detail {

// One path an operation writes, relative to the work tree.
struct TreeWrite {
    QByteArray path;
    // A submodule's commit rather than a file.
    bool gitlink = false;

    bool operator==(const TreeWrite &) const = default;
};

// The entries of Git's "-z" listings that start with a mode and give the path
// after a tab: "ls-tree -r -z" and "ls-files --stage -z". A mode of 160000 is
// a submodule's commit.
QList<TreeWrite> modeListing(const QByteArray &output);

// What writing `writes` (paths relative to the work tree at `top`) would
// replace or delete besides the `expendable` paths: a written path that exists
// as a file or link, a parent folder of one that exists as a file or link,
// everything Git does not track (untracked or ignored files, nested
// repositories) at any depth inside a written path that exists as a folder,
// and a submodule of the index that a written file or folder replaces (the
// submodule itself, its folder, or a folder it lies in) while its working tree
// holds anything. A submodule that stays one is not looked into. Sorted, as
// text; nothing when Git cannot list the index or a folder.
std::optional<QStringList> inTheWayOfWrites(const QString &top, const QList<TreeWrite> &writes,
                                            const QSet<QByteArray> &expendable);

// Whether the work tree at `top` holds at `path` a file or link that the
// changes panel does not show as it is, so that writing or deleting `path`
// would lose it: one Git does not track (ignored, or untracked unless
// `untrackedShown`), or a tracked one that Git does not compare with the
// index (its assume-unchanged or skip-worktree bit is set) and whose bytes
// differ from the index's. Such a file still counts as shown when its bytes
// are one of the blobs `sameAs` names (what the operation writes back, so
// nothing is lost). Nothing there, a folder (see inTheWayOfWrites) and a
// tracked file that Git compares are never unseen. Nothing when Git cannot
// tell.
std::optional<bool> unseenFileAt(const QString &top, const QByteArray &path, bool untrackedShown,
                                 const QSet<QByteArray> &sameAs = {});

// What merging `commit` into the clean checkout of `repo` would replace or
// delete that Git does not track: inTheWayOfWrites() for the paths the
// commit adds or changes since its merge base with HEAD, tracked files being
// expendable. Nothing when Git cannot say what the merge brings.
std::optional<QStringList> untrackedPathsInTheWay(const QString &repo, const QString &commit);

} // namespace quelvar::GitService::detail
