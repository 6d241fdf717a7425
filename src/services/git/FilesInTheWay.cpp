#include "services/git/FilesInTheWay.h"

#include "services/git/GitService.h"
#include "services/git/GitTool.h"

#include <QFile>
#include <QSet>

#include <algorithm>
#include <dirent.h>
#include <sys/stat.h>

namespace quelvar::GitService::detail {

namespace {

const QByteArray gitlinkMode = QByteArrayLiteral("160000");

enum class Kind { nothing, folder, other };

// What stands at `path`, a symbolic link (dangling or not) counted as it is
// and never followed.
Kind kindAt(const QByteArray &path)
{
    struct stat st {};
    if (::lstat(path.constData(), &st) != 0)
        return Kind::nothing;
    return S_ISDIR(st.st_mode) ? Kind::folder : Kind::other;
}

// Whether the folder holds any entry; one that cannot be read counts as full.
bool holdsAnything(const QByteArray &folder)
{
    DIR *dir = ::opendir(folder.constData());
    if (!dir)
        return kindAt(folder) != Kind::nothing;
    bool found = false;
    while (const dirent *entry = ::readdir(dir)) {
        const QByteArrayView name(entry->d_name);
        if (name != ".." && name != ".") {
            found = true;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

} // namespace

QList<TreeWrite> modeListing(const QByteArray &output)
{
    QList<TreeWrite> entries;
    for (const QByteArray &entry : GitTool::nulSeparated(output)) {
        const qsizetype tab = entry.indexOf('\t');
        if (tab < 0 || tab + 1 >= entry.size())
            continue;
        entries.push_back({entry.mid(tab + 1), entry.startsWith(gitlinkMode + ' ')});
    }
    return entries;
}

std::optional<QStringList> inTheWayOfWrites(const QString &top, const QList<TreeWrite> &writes,
                                            const QSet<QByteArray> &expendable)
{
    const QByteArray root = QFile::encodeName(top) + '/';
    const Shell::RawResult index = GitTool::runRaw(top, {"ls-files", "--stage", "-z"});
    if (index.status != 0)
        return std::nullopt;
    QSet<QByteArray> submodules;
    for (const TreeWrite &entry : modeListing(index.stdout)) {
        if (entry.gitlink)
            submodules.insert(entry.path);
    }
    QSet<QByteArray> staysSubmodule;
    for (const TreeWrite &w : writes) {
        if (w.gitlink)
            staysSubmodule.insert(w.path);
    }

    QSet<QByteArray> inTheWay;
    // A submodule that files replace goes with its working tree, whatever
    // Git's status says of it: ignored files count, and so does an edit that
    // the submodule's configuration hides.
    const auto replacedSubmodule = [&](const QByteArray &path) {
        if (!staysSubmodule.contains(path) && holdsAnything(root + path))
            inTheWay.insert(path);
    };
    QSet<QByteArray> parentsSeen;
    for (const TreeWrite &w : writes) {
        const QByteArray &path = w.path;
        for (qsizetype slash = path.indexOf('/'); slash > 0; slash = path.indexOf('/', slash + 1)) {
            const QByteArray folder = path.left(slash);
            if (parentsSeen.contains(folder))
                continue;
            parentsSeen.insert(folder);
            if (submodules.contains(folder))
                replacedSubmodule(folder);
            else if (!expendable.contains(folder) && kindAt(root + folder) == Kind::other)
                inTheWay.insert(folder);
        }
        if (submodules.contains(path)) {
            replacedSubmodule(path);
            continue;
        }
        const Kind kind = kindAt(root + path);
        if (kind == Kind::nothing)
            continue;
        if (kind == Kind::other) {
            if (!expendable.contains(path))
                inTheWay.insert(path);
            continue;
        }
        // A folder where a file is written goes whole, with whatever it
        // holds at any depth. Without an exclude option the list holds
        // ignored files along with untracked ones; a nested repository shows
        // as its folder, a submodule not at all.
        const Shell::RawResult inside = GitTool::runRaw(top, {"ls-files", "-z", "--others", "--", path + '/'});
        if (inside.status != 0)
            return std::nullopt;
        for (QByteArray entry : GitTool::nulSeparated(inside.stdout)) {
            if (entry.endsWith('/'))
                entry.chop(1);
            if (!expendable.contains(entry))
                inTheWay.insert(entry);
        }
        for (const QByteArray &submodule : std::as_const(submodules)) {
            if (submodule.startsWith(path + '/'))
                replacedSubmodule(submodule);
        }
    }
    QList<QByteArray> sorted(inTheWay.cbegin(), inTheWay.cend());
    std::sort(sorted.begin(), sorted.end());
    QStringList named;
    for (const QByteArray &path : sorted)
        named.push_back(GitTool::displayPath(path));
    return named;
}

std::optional<bool> unseenFileAt(const QString &top, const QByteArray &path, bool untrackedShown,
                                 const QSet<QByteArray> &sameAs)
{
    if (kindAt(QFile::encodeName(top) + '/' + path) != Kind::other)
        return false;
    // "<tag> <mode> <blob> <stage>\t<path>"; a lower-case tag marks the
    // assume-unchanged bit, "S" or "s" the skip-worktree bit.
    const Shell::RawResult index = GitTool::runRaw(top, {"ls-files", "-z", "-t", "-v", "--stage", "--", path});
    if (index.status != 0)
        return std::nullopt;
    QSet<QByteArray> indexBlobs;
    bool compared = false;
    for (const QByteArray &entry : GitTool::nulSeparated(index.stdout)) {
        const qsizetype tab = entry.indexOf('\t');
        const QList<QByteArray> fields = entry.left(tab).split(' ');
        if (tab < 0 || fields.size() < 3 || entry.mid(tab + 1) != path)
            continue;
        indexBlobs.insert(fields.at(2));
        compared = compared || fields.at(0) == "H" || fields.at(0) == "C" || fields.at(0) == "M";
    }
    if (compared)
        return false;
    if (indexBlobs.isEmpty()) {
        const Shell::RawResult ignored =
            GitTool::runRaw(top, {"ls-files", "-z", "--others", "--ignored", "--exclude-standard", "--", path});
        if (ignored.status != 0)
            return std::nullopt;
        if (untrackedShown && !GitTool::nulSeparated(ignored.stdout).contains(path))
            return false;
    }
    const QSet<QByteArray> same = sameAs + indexBlobs;
    if (same.isEmpty())
        return true;
    // The bytes as Git would record them at this path. A link's target is
    // what Git records for it; hash-object would follow it, so a link is
    // only ever the same as nothing.
    struct stat st {};
    if (::lstat((QFile::encodeName(top) + '/' + path).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return true;
    const Shell::RawResult hashed = GitTool::runRaw(top, {"hash-object", "--", path});
    if (hashed.status != 0)
        return std::nullopt;
    return !same.contains(hashed.stdout.trimmed());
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
    // HEAD, with the mode each path gets; a rename counts as the path it
    // writes. Each entry is a line of modes and a status, then the path.
    const Shell::RawResult changed =
        GitTool::runRaw(top, {"diff", "--raw", "-z", "--no-renames", "--diff-filter=d", "--ignore-submodules=none",
                              QByteArrayLiteral("HEAD...") + commit.toUtf8(), "--"});
    const Shell::RawResult tracked = GitTool::runRaw(top, {"ls-files", "-z"});
    if (changed.status != 0 || tracked.status != 0)
        return std::nullopt;
    QList<TreeWrite> writes;
    const QList<QByteArray> pieces = GitTool::nulSeparated(changed.stdout);
    for (qsizetype i = 0; i + 1 < pieces.size(); i += 2) {
        const QList<QByteArray> fields = pieces.at(i).split(' ');
        if (fields.size() < 2 || !fields.first().startsWith(':'))
            return std::nullopt;
        writes.push_back({pieces.at(i + 1), fields.at(1) == gitlinkMode});
    }
    // The checkout is clean, so its tracked files are HEAD's and the merge
    // may replace them.
    const QList<QByteArray> trackedFiles = GitTool::nulSeparated(tracked.stdout);
    return inTheWayOfWrites(top, writes, QSet<QByteArray>(trackedFiles.cbegin(), trackedFiles.cend()));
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
