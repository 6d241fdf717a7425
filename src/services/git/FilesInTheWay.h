#pragma once

#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

// Whether a Git operation that writes files into a checkout would take the
// user's own files with it. Git refuses to overwrite an untracked file on a
// merge but replaces an ignored one (a ".env", say) without a word, and a
// checkout or restore that writes a file where a folder stands deletes the
// folder with everything in it. The operations ask first and refuse, naming
// what is in the way.
namespace quelvar::GitService::detail {

// What writing the files `writes` (paths relative to the work tree at `top`)
// would replace or delete besides the `expendable` files: a written path that
// exists as a file or link, a parent folder of one that exists as a file or
// link, and everything Git does not track (untracked or ignored files, nested
// repositories) at any depth inside a written path that exists as a folder.
// Sorted; nothing when Git cannot list a folder.
std::optional<QStringList> inTheWayOfWrites(const QString &top, const QStringList &writes,
                                            const QSet<QString> &expendable);

// What merging `commit` into the clean checkout of `repo` would replace or
// delete that Git does not track: inTheWayOfWrites() for the paths the
// commit adds or changes since its merge base with HEAD, tracked files being
// expendable. Nothing when Git cannot say what the merge brings.
std::optional<QStringList> untrackedPathsInTheWay(const QString &repo, const QString &commit);

} // namespace quelvar::GitService::detail
