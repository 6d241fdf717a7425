#include "services/git/RepositoryLock.h"

#include "services/git/WorktreeDetail.h"

#include <QDir>
#include <QFile>

#include <sys/stat.h>

#include <chrono>
#include <map>

namespace quelvar::GitService::worktreeDetail {

namespace {

// The device and inode of `path` as text; empty when it cannot be looked at.
QString identityOf(const QString &path)
{
    struct stat info { };
    if (path.isEmpty() || ::stat(QFile::encodeName(path).constData(), &info) != 0)
        return {};
    return QStringLiteral("%1:%2").arg(quint64(info.st_dev)).arg(quint64(info.st_ino));
}

std::shared_ptr<std::timed_mutex> mutexFor(const QString &key)
{
    static std::mutex guard;
    static std::map<QString, std::shared_ptr<std::timed_mutex>> locks;
    std::lock_guard lock(guard);
    std::shared_ptr<std::timed_mutex> &found = locks[key];
    if (!found)
        found = std::make_shared<std::timed_mutex>();
    return found;
}

} // namespace

QString RepositoryLock::keyOf(const QString &folder)
{
    if (const QString key = identityOf(commonFolderOf(folder)); !key.isEmpty())
        return key;
    if (const QString key = identityOf(folder); !key.isEmpty())
        return key;
    return QDir::cleanPath(folder);
}

RepositoryLock::RepositoryLock(const QString &folder, const std::atomic<bool> *giveUp)
    : m_key(keyOf(folder)), m_mutex(mutexFor(m_key))
{
    if (!giveUp) {
        m_held = std::unique_lock<std::timed_mutex>(*m_mutex);
        return;
    }
    // A lock that is free is taken also once `giveUp` is set.
    m_held = std::unique_lock<std::timed_mutex>(*m_mutex, std::defer_lock);
    if (m_held.try_lock())
        return;
    while (!giveUp->load()) {
        if (m_held.try_lock_for(std::chrono::milliseconds(25))) {
            // It came free only after `giveUp` was set: the wait had ended.
            if (giveUp->load())
                m_held.unlock();
            return;
        }
    }
}

RepositoryLock::RepositoryLock(const QString &folder, NotTaken) : m_key(keyOf(folder)) {}

bool RepositoryLock::covers(const QString &folder) const
{
    return keyOf(folder) == m_key;
}

} // namespace quelvar::GitService::worktreeDetail
