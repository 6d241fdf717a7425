#pragma once

#include <QString>

#include <atomic>
#include <memory>
#include <mutex>

namespace quelvar::GitService::worktreeDetail {

// The lock under which one repository's worktrees and branches change: an
// add, or a removal from its check to its act. A removal counts another
// worktree or branch as the holder of a commit; under the lock no other
// removal of the application takes that holder away meanwhile.
//
// It is the repository's whichever of its folders names it (its checkout, a
// linked worktree of it, a link to either, or the same folder seen through
// another mount): it is keyed by the device and inode of the repository's
// common Git folder.
class RepositoryLock {
public:
    // Blocks until the calling thread holds the lock of the repository that
    // `folder` belongs to. With `giveUp`, takes the lock when it is free,
    // and otherwise waits for it only while `giveUp` is false (a lock that
    // comes free once it is set is not taken): held() tells whether it was
    // taken. A caller that did not get it must change nothing.
    explicit RepositoryLock(const QString &folder, const std::atomic<bool> *giveUp = nullptr);
    // Names the repository of `folder` without taking its lock (held() is
    // false): for a check that only tells what a clean-up would do and
    // changes nothing, so that it never waits for another change of the
    // repository's worktrees.
    struct NotTaken {};
    static constexpr NotTaken notTaken{};
    RepositoryLock(const QString &folder, NotTaken);
    RepositoryLock(const RepositoryLock &) = delete;
    RepositoryLock &operator=(const RepositoryLock &) = delete;

    bool held() const { return m_held.owns_lock(); }

    // Whether `folder` belongs to the repository this lock is for.
    bool covers(const QString &folder) const;

    // What identifies the repository of `folder` on disk: the device and
    // inode of its common Git folder; the folder's own when Git cannot tell,
    // and its cleaned path when that cannot be looked at either.
    static QString keyOf(const QString &folder);

private:
    QString m_key;
    std::shared_ptr<std::timed_mutex> m_mutex;
    std::unique_lock<std::timed_mutex> m_held;
};

} // namespace quelvar::GitService::worktreeDetail
