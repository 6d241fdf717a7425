#pragma once

#include <QString>
#include <QTemporaryDir>

#include <memory>
#include <optional>
#include <string>

#include <sys/types.h>

namespace quelvar::test {

// Whether `user` (with `group` as its only group) may open `path` with
// `mode` (access(2) bits), every folder on the way included; asked of the
// kernel by a process forked as that user. When not, `why` names the first
// folder or file that stops the user, with its mode and owner.
bool userCanReach(uid_t user, gid_t group, const QString &path, int mode, std::string *why = nullptr);

// A folder of the test's own that another user can reach, for a program the
// test runs as that user: a checkout in a private folder (a clone made by
// mktemp -d, mode 0700) is out of that user's reach, and so is everything
// built inside it. The folder is made, mode 0755, under the first of the
// temporary folders ($TMPDIR, /tmp, /var/tmp, /dev/shm) the user can enter,
// and goes with this object. When there is none, `problem()` says what
// stopped the user in each.
class FolderForUser {
public:
    FolderForUser(uid_t user, gid_t group);
    ~FolderForUser();

    bool isValid() const { return m_problem.empty(); }
    const std::string &problem() const { return m_problem; }
    QString path() const;

    // A copy of the executable `program` in this folder, mode 0755, that the
    // user can run; empty (with `problem()` set) when it cannot be made.
    QString copyOf(const QString &program);
    // A folder `name` in this folder, owned by the user and private to it
    // (a home or working folder); empty (with `problem()` set) when it
    // cannot be made.
    QString ownedFolder(const QString &name);

private:
    uid_t m_user;
    gid_t m_group;
    std::unique_ptr<QTemporaryDir> m_folder;
    std::string m_problem;
};

} // namespace quelvar::test
