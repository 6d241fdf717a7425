#pragma once

#include "services/git/RepositoryLock.h"

#include <QString>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace quelvar::test {

// Holds the lock on a repository's worktrees from a thread of its own until
// released, as another chat's worktree being made holds it: every change
// of that repository's worktrees waits behind it.
class RepositoryLockHolder {
public:
    explicit RepositoryLockHolder(const QString &repo)
        : m_thread([this, repo] {
              const GitService::worktreeDetail::RepositoryLock lock(repo);
              std::unique_lock held(m_mutex);
              m_held = true;
              m_changed.notify_all();
              m_changed.wait(held, [this] { return m_released; });
          })
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return m_held; });
    }
    ~RepositoryLockHolder()
    {
        release();
        m_thread.join();
    }
    RepositoryLockHolder(const RepositoryLockHolder &) = delete;
    RepositoryLockHolder &operator=(const RepositoryLockHolder &) = delete;

    void release()
    {
        std::lock_guard lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_held = false;
    bool m_released = false;
    std::thread m_thread;
};

} // namespace quelvar::test
