/*
 * Finds out whether another user can get at a path, and makes temporary folders that such a user
 * can use. userCanReach() forks a child that takes on the user's ids, tries the path folder by
 * folder and reports through its exit status. FolderForUser puts its folder under the first base
 * that passes this check; copyOf() and ownedFolder() then add to it and check their results the
 * same way. Becoming another user and giving a folder away need root's rights.
 */
#include "support/OtherUser.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace quelvar::test {

namespace {

// Every folder from the root down to `path`, then `path` itself.
std::vector<QByteArray> pathAndItsFolders(const QString &path)
{
    const QString clean = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    std::vector<QByteArray> steps{QByteArrayLiteral("/")};
    // For "/tmp/a" the steps are "/", "/tmp" and "/tmp/a".
    QString prefix;
    for (const QString &part : clean.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        prefix += QLatin1Char('/') + part;
        steps.push_back(QFile::encodeName(prefix));
    }
    return steps;
}

std::string describeStep(const QByteArray &step)
{
    struct stat info {};
    // lstat() describes a symbolic link itself, not what it points to.
    if (::lstat(step.constData(), &info) != 0)
        return step.toStdString() + " (missing)";
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    return step.toStdString() + " (mode " + mode + ", owner " + std::to_string(info.st_uid) + ":" +
           std::to_string(info.st_gid) + ")";
}

} // namespace

bool userCanReach(uid_t user, gid_t group, const QString &path, int mode, std::string *why)
{
    // Made before the fork, so the child has no memory to allocate: a lock held by another thread
    // at the fork would stay locked in it.
    const std::vector<QByteArray> steps = pathAndItsFolders(path);
    // The child's status: 0 when it reaches the path, the step that stopped
    // it counted from 1, or 255 when it could not become the user.
    const pid_t child = ::fork();
    if (child == 0) {
        // The uid goes last, because once it is given up the process may no longer change its
        // groups. setuid() as root also sets the real uid, which is the one access() goes by.
        if (::setgroups(0, nullptr) != 0 || ::setgid(group) != 0 || ::setuid(user) != 0)
            ::_exit(255);
        for (size_t i = 0; i < steps.size(); ++i) {
            const bool last = i + 1 == steps.size();
            // Folders on the way need search permission, the last step the asked `mode`. If "/tmp"
            // stops the user on the way to "/tmp/a", i is 1 and the status 2, which the parent
            // turns back into steps[1]. The cap at 254 keeps 255 free for the failed change of
            // user. _exit() leaves the parent's exit handlers and unwritten output alone.
            if (::access(steps[i].constData(), last ? mode : X_OK) != 0)
                ::_exit(static_cast<int>(std::min<size_t>(i + 1, 254)));
        }
        ::_exit(0);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        if (why)
            *why = "no process could be made to ask as uid " + std::to_string(user);
        return false;
    }
    const int stopped = WEXITSTATUS(status);
    if (stopped == 0)
        return true;
    if (why) {
        if (stopped == 255) {
            *why = "this process cannot become uid " + std::to_string(user) + " (it needs root)";
        } else {
            const QByteArray &step = steps[static_cast<size_t>(stopped) - 1];
            // A step before the last is taken as a folder; for the last one the disk is asked.
            const bool folder = static_cast<size_t>(stopped) < steps.size() || QFileInfo(QFile::decodeName(step)).isDir();
            *why = "uid " + std::to_string(user) + " cannot " + (folder ? "enter " : "use ") + describeStep(step);
        }
    }
    return false;
}

FolderForUser::FolderForUser(uid_t user, gid_t group) : m_user(user), m_group(group)
{
    QStringList bases{QDir::tempPath(), QStringLiteral("/tmp"), QStringLiteral("/var/tmp"), QStringLiteral("/dev/shm")};
    bases.removeDuplicates();
    std::string stopped;
    for (const QString &base : bases) {
        std::string why;
        if (!userCanReach(user, group, base, X_OK, &why)) {
            stopped += (stopped.empty() ? "" : "; ") + why;
            continue;
        }
        auto folder = std::make_unique<QTemporaryDir>(QDir(base).filePath(QStringLiteral("quelvar-other-user-XXXXXX")));
        if (!folder->isValid()) {
            stopped += (stopped.empty() ? "" : "; ") + base.toStdString() + ": " + folder->errorString().toStdString();
            continue;
        }
        // QTemporaryDir makes its folder private to its owner, so it has to be opened to others
        // before the next check can pass.
        QFile::setPermissions(folder->path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                                                  QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
        if (!userCanReach(user, group, folder->path(), X_OK, &why)) {
            stopped += (stopped.empty() ? "" : "; ") + why;
            // Leaving the round destroys `folder`, which removes it from the disk.
            continue;
        }
        m_folder = std::move(folder);
        return;
    }
    m_problem = "no temporary folder can be reached by uid " + std::to_string(user) + ": " + stopped;
}

FolderForUser::~FolderForUser() = default;

QString FolderForUser::path() const
{
    return m_folder ? m_folder->path() : QString();
}

QString FolderForUser::copyOf(const QString &program)
{
    if (!m_folder)
        return {};
    const QString copy = m_folder->filePath(QFileInfo(program).fileName());
    // QFile::copy() does not overwrite, so a second program of the same file name fails here. The
    // problem set then is not cleared later, and isValid() stays false.
    if (!QFile::copy(program, copy)) {
        m_problem = "could not copy " + program.toStdString() + " to " + copy.toStdString();
        return {};
    }
    QFile::setPermissions(copy, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                                    QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
    std::string why;
    if (!userCanReach(m_user, m_group, copy, X_OK, &why)) {
        m_problem = why;
        return {};
    }
    return copy;
}

QString FolderForUser::ownedFolder(const QString &name)
{
    if (!m_folder)
        return {};
    const QString folder = m_folder->filePath(name);
    const QByteArray encoded = QFile::encodeName(folder);
    // mkpath() also succeeds on a folder that exists, so asking for the same name again gives the
    // same folder.
    if (!QDir().mkpath(folder) || ::chown(encoded.constData(), m_user, m_group) != 0 ||
        ::chmod(encoded.constData(), 0700) != 0) {
        m_problem = "could not make " + folder.toStdString() + " for uid " + std::to_string(m_user);
        return {};
    }
    std::string why;
    if (!userCanReach(m_user, m_group, folder, R_OK | W_OK | X_OK, &why)) {
        m_problem = why;
        return {};
    }
    return folder;
}

} // namespace quelvar::test
