#include "services/git/WorktreeDetail.h"
#include "services/git/WorktreeKeepRule.h"

#include <QFile>
#include <QFileInfo>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <mutex>
#include <vector>

// What of a worktree cannot be read, or would stop Git's removal halfway.
// Git removes the worktree's folder first and then its administrative
// folder whatever became of the first: a folder it cannot empty leaves a
// folder with no worktree entry behind.
namespace quelvar::GitService::worktreeDetail {

namespace {

std::mutex &askedHookMutex()
{
    static std::mutex m;
    return m;
}

std::function<void(const QString &, bool)> &askedHook()
{
    static std::function<void(const QString &, bool)> hook;
    return hook;
}

void folderAsked(const QByteArray &folder, bool refused)
{
    std::function<void(const QString &, bool)> hook;
    {
        std::lock_guard lock(askedHookMutex());
        hook = askedHook();
    }
    if (hook)
        hook(QFile::decodeName(folder), refused);
}

// Whether a failure's `error` says the part is no longer there: a file or
// folder that went while the walk looked (a build's temporary files) is no
// part that cannot be read.
bool vanished(int error)
{
    return error == ENOENT || error == ENOTDIR;
}

// Whether this process may not do `mode` on `path`, with its effective ids
// and rights (root's rights included), links not followed; a part that is
// no longer there is not refused.
bool refuses(const QByteArray &path, int mode)
{
    return ::faccessat(AT_FDCWD, path.constData(), mode, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0 && !vanished(errno);
}

// Whether the file at `path` cannot be read: it is there, but cannot be
// looked at or opened.
bool isUnreadableFile(const QString &path)
{
    const FolderState state = folderState(path);
    if (state == FolderState::unreadable)
        return true;
    const QFileInfo info(path);
    if (state != FolderState::notAFolder || info.isSymLink() || !info.isFile())
        return false;
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return !vanished(errno);
    ::close(fd);
    return false;
}

// The first folder under `top` (itself included) that cannot be listed,
// searched or changed, or regular file that cannot be read; links are not
// followed, and what goes while it looks is passed over. Empty when there
// is none, or `top` is no folder.
QString firstInaccessibleUnder(const QString &top)
{
    struct stat topInfo { };
    const QByteArray topPath = QFile::encodeName(top);
    if (::lstat(topPath.constData(), &topInfo) != 0 || !S_ISDIR(topInfo.st_mode))
        return {};
    std::vector<QByteArray> folders { topPath };
    // How many times a folder is asked about before a refusal stands.
    constexpr int asks = 3;
    while (!folders.empty()) {
        const QByteArray folder = std::move(folders.back());
        folders.pop_back();
        // Listed as a folder, it may be something else by now, and again
        // (a build that replaces a folder with a file of the same name, and
        // back): what is there when it is asked about decides, and a
        // refusal stands only when the folder is refused each time.
        enum class Next { enter, passOver, unreadable } next = Next::unreadable;
        for (int ask = 0; ask < asks; ++ask) {
            struct stat now { };
            if (::lstat(folder.constData(), &now) != 0) {
                next = vanished(errno) ? Next::passOver : Next::unreadable;
                break;
            }
            if (!S_ISDIR(now.st_mode)) {
                next = S_ISREG(now.st_mode) && refuses(folder, R_OK) ? Next::unreadable : Next::passOver;
                break;
            }
            folderAsked(folder, false);
            if (!refuses(folder, R_OK | W_OK | X_OK)) {
                next = Next::enter;
                break;
            }
            folderAsked(folder, true);
        }
        if (next == Next::passOver)
            continue;
        if (next == Next::unreadable)
            return QFile::decodeName(folder);
        DIR *listing = ::opendir(folder.constData());
        if (!listing) {
            if (vanished(errno))
                continue;
            return QFile::decodeName(folder);
        }
        QByteArray found;
        errno = 0;
        while (const dirent *entry = ::readdir(listing)) {
            const QByteArray name(entry->d_name);
            if (name == "." || name == "..")
                continue;
            const QByteArray child = folder + '/' + name;
            unsigned char type = entry->d_type;
            if (type == DT_UNKNOWN) {
                struct stat info { };
                if (::lstat(child.constData(), &info) != 0) {
                    if (!vanished(errno)) {
                        found = child;
                        break;
                    }
                    errno = 0;
                    continue;
                }
                type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISREG(info.st_mode) ? DT_REG : DT_LNK;
            }
            if (type == DT_DIR) {
                folders.push_back(child);
            } else if (type == DT_REG && refuses(child, R_OK)) {
                found = child;
                break;
            }
            errno = 0;
        }
        // A folder removed while it was read ends its listing early, with
        // nothing left to look at.
        const bool listed = errno == 0 || vanished(errno);
        ::closedir(listing);
        if (!found.isEmpty())
            return QFile::decodeName(found);
        if (!listed)
            return QFile::decodeName(folder);
    }
    return {};
}

} // namespace

void setFolderAskedForTesting(std::function<void(const QString &folder, bool refused)> hook)
{
    std::lock_guard lock(askedHookMutex());
    askedHook() = std::move(hook);
}

QString firstUnreadablePart(const QString &path, const QString &repo)
{
    if (folderState(path) == FolderState::unreadable)
        return path;
    const QString dotGit = path + QStringLiteral("/.git");
    if (isUnreadableFile(dotGit))
        return dotGit;
    // Only the repository's own administrative folder is looked at: a
    // ".git" file may name any folder.
    const std::optional<QString> admin = ownAdminFolderOf(path, repo);
    if (admin) {
        if (folderState(*admin) == FolderState::unreadable)
            return *admin;
        const QString head = *admin + QStringLiteral("/HEAD");
        if (isUnreadableFile(head))
            return head;
    }
    if (const QString part = firstInaccessibleUnder(path); !part.isEmpty())
        return part;
    return admin ? firstInaccessibleUnder(*admin) : QString();
}

} // namespace quelvar::GitService::worktreeDetail
