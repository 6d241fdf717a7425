#include "services/git/FilesInTheWay.h"

#include "services/git/GitService.h"
#include "services/git/GitTool.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>

namespace quelvar::GitService::detail {

namespace {

// Whether something exists at `path`, a symbolic link (dangling or not)
// counted as it is and never followed.
bool existsAsIs(const QFileInfo &info)
{
    return info.isSymLink() || info.exists();
}

} // namespace

std::optional<QStringList> inTheWayOfWrites(const QString &top, const QStringList &writes,
                                            const QSet<QString> &expendable)
{
    const QDir root(top);
    QSet<QString> inTheWay;
    QSet<QString> parentsSeen;
    for (const QString &path : writes) {
        for (qsizetype slash = path.indexOf(QLatin1Char('/')); slash > 0;
             slash = path.indexOf(QLatin1Char('/'), slash + 1)) {
            const QString folder = path.left(slash);
            if (parentsSeen.contains(folder))
                continue;
            parentsSeen.insert(folder);
            const QFileInfo info(root.filePath(folder));
            if (!expendable.contains(folder) && existsAsIs(info) && (info.isSymLink() || !info.isDir()))
                inTheWay.insert(folder);
        }
        const QFileInfo info(root.filePath(path));
        if (!existsAsIs(info))
            continue;
        if (info.isSymLink() || !info.isDir()) {
            if (!expendable.contains(path))
                inTheWay.insert(path);
            continue;
        }
        // A folder where a file is written goes whole, with whatever it
        // holds at any depth. Without an exclude option the list holds
        // ignored files along with untracked ones; a nested repository shows
        // as its folder.
        const Shell::Result inside = GitTool::run(
            top, {QStringLiteral("ls-files"), QStringLiteral("-z"), QStringLiteral("--others"), QStringLiteral("--"),
                  path + QLatin1Char('/')});
        if (inside.status != 0)
            return std::nullopt;
        for (QString entry : GitTool::nulSeparated(inside.stdout)) {
            if (entry.endsWith(QLatin1Char('/')))
                entry.chop(1);
            if (!expendable.contains(entry))
                inTheWay.insert(entry);
        }
    }
    QStringList sorted(inTheWay.cbegin(), inTheWay.cend());
    sorted.sort();
    return sorted;
}

std::optional<QStringList> untrackedPathsInTheWay(const QString &repo, const QString &commit)
{
    if (commit.isEmpty() || commit.startsWith(QLatin1Char('-')))
        return std::nullopt;
    const QString top = GitTool::trimmedOutput(
        GitTool::run(repo, {QStringLiteral("rev-parse"), QStringLiteral("--show-toplevel")}));
    if (top.isEmpty())
        return std::nullopt;
    // What the merge brings: the commit's changes since its merge base with
    // HEAD; a rename counts as the path it writes.
    const Shell::Result changed =
        GitTool::run(top, {QStringLiteral("diff"), QStringLiteral("--name-only"), QStringLiteral("-z"),
                           QStringLiteral("--no-renames"), QStringLiteral("--diff-filter=d"),
                           QStringLiteral("HEAD...") + commit, QStringLiteral("--")});
    const Shell::Result tracked = GitTool::run(top, {QStringLiteral("ls-files"), QStringLiteral("-z")});
    if (changed.status != 0 || tracked.status != 0)
        return std::nullopt;
    // The checkout is clean, so its tracked files are HEAD's and the merge
    // may replace them.
    const QStringList trackedFiles = GitTool::nulSeparated(tracked.stdout);
    return inTheWayOfWrites(top, GitTool::nulSeparated(changed.stdout),
                            QSet<QString>(trackedFiles.cbegin(), trackedFiles.cend()));
}

} // namespace quelvar::GitService::detail

namespace quelvar::GitService {

QString pathList(const QStringList &paths)
{
    constexpr qsizetype named = 10;
    QString list = QStringList(paths.mid(0, named)).join(QStringLiteral(", "));
    if (paths.size() > named)
        list += QStringLiteral(" and %1 more").arg(paths.size() - named);
    return list;
}

} // namespace quelvar::GitService
