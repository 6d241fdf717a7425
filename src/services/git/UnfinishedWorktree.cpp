#include "services/git/GitTool.h"
#include "services/git/WorktreeDetail.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace quelvar::GitService::worktreeDetail {

namespace {

// The reason "worktree add" writes in its lock while it makes a worktree
// (always in English: the application runs it with LC_ALL=C).
constexpr QByteArrayView addingReason = "initializing";

// The first bytes of a regular file, never through a link; nothing when
// there is no such file.
std::optional<QByteArray> readSmallFile(const QString &path)
{
    const QFileInfo info(path);
    if (info.isSymLink() || !info.isFile())
        return std::nullopt;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return file.read(64 * 1024);
}

bool isRealFolder(const QString &path)
{
    const QFileInfo info(path);
    return !info.isSymLink() && info.isDir();
}

// A folder that was listed and holds nothing: one that cannot be listed
// may hold anything.
bool isEmptyFolder(const QString &path)
{
    return folderState(path) == FolderState::empty;
}

// `path` with symbolic links resolved; for a path that does not exist, its
// folder's resolved path and its name.
QString resolvedPath(const QString &path)
{
    const QFileInfo info(QDir::cleanPath(path));
    if (info.exists())
        return info.canonicalFilePath();
    const QString folder = QFileInfo(info.path()).canonicalFilePath();
    return folder.isEmpty() ? info.absoluteFilePath() : folder + QLatin1Char('/') + info.fileName();
}


// A worktree folder name as "worktree add" turns it into the name of its
// administrative folder: what a branch name may not hold becomes "-", and a
// leading "." or a trailing ".lock" goes.
QString administrativeName(const QString &folderName)
{
    QString name;
    for (const QChar c : folderName) {
        const char16_t u = c.unicode();
        const bool bad = u <= 0x20 || u == 0x7f || u == u'~' || u == u'^' || u == u':' || u == u'?' || u == u'*' ||
                         u == u'[' || u == u'\\';
        name += bad ? QChar(u'-') : c;
    }
    name.replace(QLatin1String(".."), QLatin1String(".-"));
    name.replace(QLatin1String("@{"), QLatin1String("@-"));
    if (name.startsWith(QLatin1Char('.')))
        name[0] = QLatin1Char('-');
    while (name.endsWith(QLatin1String(".lock")))
        name.chop(5);
    if (name.endsWith(QLatin1Char('.')))
        name[name.size() - 1] = QLatin1Char('-');
    return name;
}

// Whether `name` is what "worktree add" calls the administrative folder of
// a worktree folder named `folderName`: that name, with a number added when
// it was taken.
bool isAdministrativeNameOf(const QString &name, const QString &folderName)
{
    for (const QString &base : {folderName, administrativeName(folderName)}) {
        if (base.isEmpty() || !name.startsWith(base))
            continue;
        const QStringView rest = QStringView(name).mid(base.size());
        if (std::all_of(rest.begin(), rest.end(), [](QChar c) { return c >= u'0' && c <= u'9'; }))
            return true;
    }
    return false;
}

// Whether `admin` (an entry of a repository's "worktrees" folder) is Git's
// folder for the worktree at `path`, made by a "worktree add" that did not
// finish: the lock it takes is still there with its own reason, or the
// folder is empty (Git's clean-up after a signal empties it before it
// removes it, and then the worktree's folder), and the folder is tied to
// `path` by the first link Git wrote: its "gitdir" file, else the worktree's
// ".git" file, else (neither written yet) its name.
bool isUnfinishedAdminOf(const QString &admin, const QString &path)
{
    if (!isRealFolder(admin))
        return false;
    const std::optional<QByteArray> reason = readSmallFile(admin + QStringLiteral("/locked"));
    if ((!reason || reason->trimmed() != addingReason) && !isEmptyFolder(admin))
        return false;
    const QByteArray gitdir = readSmallFile(admin + QStringLiteral("/gitdir")).value_or(QByteArray()).trimmed();
    if (!gitdir.isEmpty()) {
        const QString named = QDir(admin).absoluteFilePath(QFile::decodeName(gitdir));
        const QFileInfo dotGit(QDir::cleanPath(named));
        return dotGit.fileName() == QLatin1String(".git") && sameLocation(dotGit.path(), path);
    }
    if (const std::optional<QString> named = adminFolderNamedBy(path))
        return sameLocation(*named, admin);
    // A ".git" that is there but names nothing readable is not Git's half
    // of this pair; an empty one is a write cut short.
    const QFileInfo dotGit(path + QStringLiteral("/.git"));
    if ((dotGit.exists() || dotGit.isSymLink()) && !(dotGit.isFile() && !dotGit.isSymLink() && dotGit.size() == 0))
        return false;
    return isAdministrativeNameOf(QFileInfo(admin).fileName(), QFileInfo(path).fileName());
}

} // namespace

bool removeTree(const QString &path)
{
    std::error_code error;
    std::filesystem::remove_all(std::filesystem::path(QFile::encodeName(path).toStdString()), error);
    return !QFileInfo::exists(path) && !QFileInfo(path).isSymLink();
}

QString commonFolderOf(const QString &repo)
{
    if (!QFileInfo(repo).isDir())
        return {};
    const Shell::Result r = GitTool::run(
        repo, {QStringLiteral("rev-parse"), QStringLiteral("--path-format=absolute"), QStringLiteral("--git-common-dir")});
    const QString common = GitTool::trimmedOutput(r);
    return r.status == 0 && !common.isEmpty() ? QFileInfo(common).canonicalFilePath() : QString();
}

FolderState folderState(const QString &path)
{
    namespace fs = std::filesystem;
    const fs::path native(QFile::encodeName(path).toStdString());
    std::error_code error;
    const fs::file_status status = fs::symlink_status(native, error);
    if (status.type() == fs::file_type::not_found)
        return FolderState::absent;
    if (error)
        return FolderState::unreadable;
    if (status.type() != fs::file_type::directory)
        return FolderState::notAFolder;
    const fs::directory_iterator first(native, error);
    if (error)
        return FolderState::unreadable;
    return first == fs::directory_iterator() ? FolderState::empty : FolderState::notEmpty;
}

bool sameLocation(const QString &a, const QString &b)
{
    return resolvedPath(a) == resolvedPath(b);
}

std::optional<QString> adminFolderNamedBy(const QString &path)
{
    const std::optional<QByteArray> content = readSmallFile(path + QStringLiteral("/.git"));
    if (!content)
        return std::nullopt;
    const QByteArray line = content->split('\n').first().trimmed();
    if (!line.startsWith("gitdir: ") || line.size() <= 8)
        return std::nullopt;
    return QDir::cleanPath(QDir(path).absoluteFilePath(QFile::decodeName(line.mid(8))));
}

std::optional<QString> ownAdminFolderOf(const QString &path, const QString &repo)
{
    const std::optional<QString> named = adminFolderNamedBy(path);
    if (!named)
        return std::nullopt;
    const QFileInfo admin(*named);
    const QFileInfo worktrees(admin.path());
    if (admin.fileName().isEmpty() || worktrees.fileName() != QLatin1String("worktrees"))
        return std::nullopt;
    const QFileInfo holder(worktrees.path());
    QString common;
    if (!repo.isEmpty())
        common = commonFolderOf(repo);
    else if (holder.fileName() == QLatin1String(".git"))
        common = commonFolderOf(holder.path());
    if (common.isEmpty() || !sameLocation(holder.filePath(), common))
        return std::nullopt;
    return named;
}

std::optional<UnfinishedWorktree> findUnfinishedWorktree(const QString &path, const QStringList &repositories)
{
    // The folder's own ".git" file names its administrative folder, inside
    // the "worktrees" folder of a checkout's ".git".
    if (const std::optional<QString> named = adminFolderNamedBy(path)) {
        const QFileInfo admin(*named);
        const QFileInfo worktrees(admin.path());
        const QFileInfo common(worktrees.path());
        if (worktrees.fileName() == QLatin1String("worktrees") && common.fileName() == QLatin1String(".git")) {
            const QString repo = common.path();
            const QString resolvedCommon = common.canonicalFilePath();
            if (!resolvedCommon.isEmpty() && commonFolderOf(repo) == resolvedCommon) {
                if (isUnfinishedAdminOf(admin.absoluteFilePath(), path))
                    return UnfinishedWorktree{repo, admin.absoluteFilePath()};
                // A worktree of that checkout, finished or locked by its user.
                if (admin.exists())
                    return std::nullopt;
            }
        }
    }
    // Else the checkouts' administrative folders are looked through: Git may
    // have been stopped before it wrote the folder's ".git" file.
    for (const QString &repo : repositories) {
        const QString common = commonFolderOf(repo);
        if (common.isEmpty())
            continue;
        const QDir worktrees(common + QStringLiteral("/worktrees"));
        if (!isRealFolder(worktrees.path()))
            continue;
        for (const QString &name : worktrees.entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name)) {
            const QString admin = worktrees.filePath(name);
            if (isUnfinishedAdminOf(admin, path))
                return UnfinishedWorktree{repo, admin};
        }
    }
    return std::nullopt;
}

bool removeUnfinishedWorktree(const UnfinishedWorktree &worktree, const QString &path)
{
    // Only Git wrote there: a session whose worktree is unfinished starts no
    // agent in it.
    // Git's entry for it is its administrative folder: taking that away
    // drops the entry, and no other worktree's.
    return removeTree(path) && removeTree(worktree.admin);
}

} // namespace quelvar::GitService::worktreeDetail
