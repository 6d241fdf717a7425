#include "platform/SharedServerRule.h"

#include "support/Accounts.h"
#include "support/OtherUser.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <grp.h>
#include <sched.h>
#include <sys/acl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace quelvar::childprocess;

namespace {

const char *name(SocketPlace place)
{
    switch (place) {
    case SocketPlace::elsewhere:
        return "elsewhere";
    case SocketPlace::multiplexer:
        return "multiplexer";
    case SocketPlace::runtime:
        return "runtime";
    case SocketPlace::gnupgHome:
        return "gnupgHome";
    case SocketPlace::ssh:
        return "ssh";
    }
    return "?";
}

// Folders under one scratch folder, each made with its mode (a umask does
// not change it).
class Folders {
public:
    bool make(const QString &relative, mode_t mode)
    {
        const QString path = root.filePath(relative);
        return QDir().mkpath(path) && ::chmod(QFile::encodeName(path).constData(), mode) == 0;
    }
    bool link(const QString &relative, const QString &target)
    {
        return ::symlink(QFile::encodeName(root.filePath(target)).constData(),
                         QFile::encodeName(root.filePath(relative)).constData()) == 0;
    }
    std::string path(const QString &relative) const { return root.filePath(relative).toStdString(); }

    QTemporaryDir root;
};

// A group /etc/group lists that holds no account, neither as a member nor
// as an account's own group.
std::optional<gid_t> listedGroupWithNoMember()
{
    for (const QList<QByteArray> &fields : quelvar::test::accountLines("/etc/group")) {
        if (fields.size() < 4 || fields[2].isEmpty())
            continue;
        const auto gid = static_cast<gid_t>(fields[2].toLong());
        if (gid != 0 && quelvar::test::accountsInGroup(gid).empty())
            return gid;
    }
    return std::nullopt;
}

} // namespace

// Where a socket listens is told by the folders as they are, real paths
// compared: the multiplexer's folder wherever its variable put it (through a
// symbolic link, in the runtime folder, in a folder of its own), anything
// below the runtime folder, the GnuPG home's sockets and ~/.ssh. A folder
// that someone else could write to, or one above it that someone else could
// replace, is no place at all, nor is any other private folder.
TEST(SharedServerRule, APlaceIsRecognisedByItsRealPathAndItsOwner)
{
    const QString user = QString::number(::geteuid());
    const QString multiplexer = QStringLiteral("tmux-") + user;
    Folders f;
    ASSERT_TRUE(f.root.isValid());
    ASSERT_EQ(::chmod(QFile::encodeName(f.root.path()).constData(), 0700), 0);
    const struct {
        const char *folder;
        mode_t mode;
    } folders[] = {
        {"tmp", 01777},
        {"tmp/tmux-U", 0700},
        {"loose", 0755},
        {"loose/tmux-U", 0750},
        {"tmp/tmux-99999", 0700},
        {"run", 0700},
        {"run/tmux-U", 0700},
        {"run/deep", 0700},
        {"run/deep/er", 0700},
        {"home", 0700},
        {"home/.ssh", 0700},
        {"home/.ssh/masters", 0700},
        {"home/.ssh/shared", 0777},
        {"home/.gnupg", 0700},
        {"private", 0700},
        {"open", 0777},
        {"open/tmux-U", 0700},
        {"sticky", 01777},
        {"sticky/tmux-U", 0700},
    };
    for (const auto &folder : folders) {
        const QString relative = QString::fromLatin1(folder.folder).replace(QStringLiteral("tmux-U"), multiplexer);
        ASSERT_TRUE(f.make(relative, folder.mode)) << folder.folder;
    }
    // The links stand for variables spelt through a symbolic link.
    ASSERT_TRUE(f.link(QStringLiteral("tmplink"), QStringLiteral("tmp")));
    ASSERT_TRUE(f.link(QStringLiteral("runlink"), QStringLiteral("run")));

    RendezvousPlaces places;
    places.user = ::geteuid();
    places.runtime = f.path(QStringLiteral("runlink")); // a runtime folder named through a link
    places.gnupgHome = f.path(QStringLiteral("home/.gnupg"));
    places.ssh = f.path(QStringLiteral("home/.ssh"));
    const SharedServerRule rule(places);

    const struct {
        const char *socket; // below the scratch folder; "tmux-U" is the user's multiplexer folder
        SocketPlace place;
    } cases[] = {
        {"tmp/tmux-U/default", SocketPlace::multiplexer},
        {"tmplink/tmux-U/default", SocketPlace::multiplexer},
        {"private/../tmp/tmux-U/default", SocketPlace::multiplexer},
        {"sticky/tmux-U/default", SocketPlace::multiplexer},
        {"run/tmux-U/default", SocketPlace::runtime},
        {"run/bus", SocketPlace::runtime},
        {"runlink/deep/er/agent", SocketPlace::runtime},
        {"home/.gnupg/S.gpg-agent", SocketPlace::gnupgHome},
        {"home/.gnupg/agent", SocketPlace::elsewhere},
        {"home/.ssh/cm-host", SocketPlace::ssh},
        {"home/.ssh/masters/cm-host", SocketPlace::ssh},
        // Not the multiplexer's shape: another user's number, a mode other
        // than 0700.
        {"tmp/tmux-99999/default", SocketPlace::elsewhere},
        {"loose/tmux-U/default", SocketPlace::elsewhere},
        // Others may write to the folder, or replace the one it is in.
        {"home/.ssh/shared/cm-host", SocketPlace::elsewhere},
        {"open/tmux-U/default", SocketPlace::elsewhere},
        // Any other private folder, and a folder that does not exist.
        {"private/daemon", SocketPlace::elsewhere},
        {"missing/tmux-U/default", SocketPlace::elsewhere},
        {"tmp/default", SocketPlace::elsewhere},
    };
    for (const auto &c : cases) {
        const QString relative = QString::fromLatin1(c.socket).replace(QStringLiteral("tmux-U"), multiplexer);
        SCOPED_TRACE(c.socket);
        EXPECT_STREQ(name(rule.placeOf(f.path(relative))), name(c.place));
    }
    // Not paths a client could be pointed at by default.
    const std::string relativePath = "tmux-" + user.toStdString() + "/default";
    const std::string abstractName = std::string(1, '\0') + f.path(QStringLiteral("run/bus"));
    for (const std::string &path : {relativePath, abstractName, f.path(QStringLiteral("run/")), std::string("/")}) {
        SCOPED_TRACE(path);
        EXPECT_STREQ(name(rule.placeOf(path)), "elsewhere");
    }
}

// A folder its group may write to is nobody else's when the group holds
// nobody but the user: the user's private group (what mkdir makes under
// umask 002 where every user has a group of their own), or a listed group
// with no member. So a multiplexer's folder under such a folder, or the
// folder itself below the runtime folder, is a place; with a group that
// holds someone else, or one the group database does not list (who is in
// it cannot be told), it is not. The other groups need root, to give the
// folders to them.
TEST(SharedServerRule, AFolderItsGroupMayWriteToIsTheUsersWhileTheGroupHoldsNobodyElse)
{
    struct Group {
        const char *name;
        gid_t gid;
        bool onlyTheUser;
    };
    std::vector<Group> groups;
    std::string skipped;
    if (quelvar::test::groupHoldsOnly(::getegid(), ::geteuid()))
        groups.push_back({"the user's private group", ::getegid(), true});
    else
        skipped += " the user's group holds others, and no private group can be made without root;";
    if (::geteuid() == 0) {
        if (quelvar::test::accountsInGroup(65534).empty())
            skipped += " no group of another account (65534 holds none);";
        else
            groups.push_back({"a group another account is in", 65534, false});
        const std::optional<gid_t> empty = listedGroupWithNoMember();
        if (empty)
            groups.push_back({"a listed group with no member", *empty, true});
        else
            skipped += " no listed group without members;";
        gid_t unused = 20000;
        while (unused < 21000 && (quelvar::test::groupListed(unused) || !quelvar::test::accountsInGroup(unused).empty()))
            ++unused;
        groups.push_back({"a group the database does not list", unused, false});
    } else {
        skipped += " giving a folder to another group needs root;";
    }
    if (groups.empty())
        GTEST_SKIP() << skipped;
    if (!skipped.empty())
        std::printf("[ note ] left out:%s\n", skipped.c_str());

    const QString multiplexer = QStringLiteral("tmux-%1").arg(::geteuid());
    for (const Group &group : groups) {
        SCOPED_TRACE(group.name);
        Folders f;
        ASSERT_EQ(::chmod(QFile::encodeName(f.root.path()).constData(), 0700), 0);
        const struct {
            QString folder;
            mode_t mode;
            bool groups; // given to the group
        } folders[] = {
            {QStringLiteral("shared"), 0775, true},
            {QStringLiteral("shared/") + multiplexer, 0700, false},
            {QStringLiteral("shared/own"), 0700, false},
            {QStringLiteral("shared/own/") + multiplexer, 0700, false},
            {QStringLiteral("run"), 0700, false},
            {QStringLiteral("run/shared"), 0775, true},
        };
        for (const auto &folder : folders) {
            ASSERT_TRUE(f.make(folder.folder, folder.mode)) << folder.folder.toStdString();
            if (folder.groups) {
                ASSERT_EQ(::chown(QFile::encodeName(f.root.filePath(folder.folder)).constData(), -1, group.gid), 0);
                // A change of group may clear the mode's special bits.
                ASSERT_EQ(::chmod(QFile::encodeName(f.root.filePath(folder.folder)).constData(), folder.mode), 0);
            }
        }
        RendezvousPlaces places;
        places.user = ::geteuid();
        places.runtime = f.path(QStringLiteral("run"));
        const SharedServerRule rule(places);
        const struct {
            QString socket;
            SocketPlace place;
        } cases[] = {
            {QStringLiteral("shared/") + multiplexer + QStringLiteral("/default"), SocketPlace::multiplexer},
            {QStringLiteral("shared/own/") + multiplexer + QStringLiteral("/default"), SocketPlace::multiplexer},
            {QStringLiteral("run/shared/bus"), SocketPlace::runtime},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.socket.toStdString());
            EXPECT_STREQ(name(rule.placeOf(f.path(c.socket))), name(group.onlyTheUser ? c.place : SocketPlace::elsewhere));
        }
    }
}

// Who is in a group is asked of the account and group databases; where
// either cannot be read, the group may hold anyone. Each case runs in a
// process of its own with databases of the test's own bound over
// /etc/passwd and /etc/group in a mount namespace of its own, as an
// account of those databases (so that a file's mode keeps it out). Needs
// root, for the namespace and the account.
TEST(SharedServerRule, AGroupWhoseDatabasesCannotBeReadHoldsOthers)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to bind databases of its own and to become their account";
    constexpr uid_t account = 4242;
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
    const auto write = [&](const char *name, const QByteArray &text) {
        QFile file(dir.filePath(QString::fromLatin1(name)));
        return file.open(QIODevice::WriteOnly) && file.write(text) == text.size();
    };
    ASSERT_TRUE(write("passwd", "root:x:0:0:root:/root:/bin/sh\n"
                                "quelvar:x:4242:4242::/nonexistent:/bin/sh\n"
                                "someone:x:4243:4243::/nonexistent:/bin/sh\n"));
    ASSERT_TRUE(write("group", "root:x:0:\nquelvar:x:4242:\nsomeone:x:4243:\nempty:x:4244:\nshared:x:4245:someone\n"));
    const struct {
        const char *name;
        gid_t group;
        mode_t passwdMode;
        mode_t groupMode;
        bool onlyTheUser;
    } cases[] = {
        {"the user's private group", 4242, 0644, 0644, true},
        {"a listed group with no member", 4244, 0644, 0644, true},
        {"a group with another member", 4245, 0644, 0644, false},
        {"a group the database does not list", 4246, 0644, 0644, false},
        {"the private group, the group database unreadable", 4242, 0644, 0600, false},
        {"the private group, the account database unreadable", 4242, 0600, 0644, false},
        {"an empty group, the account database unreadable", 4244, 0600, 0644, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray passwd = QFile::encodeName(dir.filePath(QStringLiteral("passwd")));
        const QByteArray group = QFile::encodeName(dir.filePath(QStringLiteral("group")));
        ASSERT_EQ(::chmod(passwd.constData(), c.passwdMode), 0);
        ASSERT_EQ(::chmod(group.constData(), c.groupMode), 0);
        // The child's status: 1 only the user, 0 others, 2 and above a
        // step of its own that failed.
        const pid_t child = ::fork();
        if (child == 0) {
            if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                ::_exit(2);
            if (::mount(passwd.constData(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0 ||
                ::mount(group.constData(), "/etc/group", nullptr, MS_BIND, nullptr) != 0)
                ::_exit(3);
            if (::setgroups(0, nullptr) != 0 || ::setgid(account) != 0 || ::setuid(account) != 0)
                ::_exit(4);
            ::_exit(SharedServerRule::groupHoldsOnly(c.group, account) ? 1 : 0);
        }
        ASSERT_GT(child, 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << "the asking process ended on a signal";
        if (WEXITSTATUS(status) == 2)
            GTEST_SKIP() << "no mount namespace can be made here";
        ASSERT_LT(WEXITSTATUS(status), 2) << "the asking process could not bind the databases or become the account";
        EXPECT_EQ(WEXITSTATUS(status) == 1, c.onlyTheUser);
    }
}

// A folder's access ACL counts as its mode: one whose ACL lets another
// account, or a group that holds someone else, write to it (as far as its
// mask allows) is written to by others, whether it is the socket's folder
// or one above it; read rights, or write rights the mask takes away, change
// nothing. Giving rights to another account needs nothing but the
// ownership of the folder; the file system must keep ACLs.
TEST(SharedServerRule, AFolderWhoseAclLetsOthersWriteIsNoPlace)
{
    const uid_t other = ::geteuid() == 65534 ? 65533 : 65534;
    std::optional<gid_t> othersGroup;
    for (gid_t gid : {gid_t{65534}, gid_t{100}, gid_t{0}}) {
        const std::set<std::string> names = quelvar::test::accountsInGroup(gid);
        if (std::any_of(names.begin(), names.end(), [](const std::string &name) {
                return name != quelvar::test::accountName(::geteuid()) && name != "root";
            })) {
            othersGroup = gid;
            break;
        }
    }
    struct Entry {
        std::uint16_t tag;
        std::uint16_t perm;
        std::uint32_t id;
    };
    // An access ACL: the owner's, the group's and the others' entries from
    // `mode`, the named ones, and the mask.
    const auto setAcl = [](const std::string &path, mode_t mode, std::vector<Entry> named, std::uint16_t mask) {
        const auto rights = [](unsigned perm) {
            return std::string{(perm & ACL_READ) ? 'r' : '-', (perm & ACL_WRITE) ? 'w' : '-',
                               (perm & ACL_EXECUTE) ? 'x' : '-'};
        };
        std::string text = "u::" + rights(mode >> 6) + ",g::" + rights(mode >> 3) + ",o::" + rights(mode) +
                           ",m::" + rights(mask);
        for (const Entry &e : named)
            text += (e.tag == ACL_USER ? ",u:" : ",g:") + std::to_string(e.id) + ":" + rights(e.perm);
        const acl_t acl = ::acl_from_text(text.c_str());
        if (!acl)
            return false;
        const bool set = ::acl_set_file(path.c_str(), ACL_TYPE_ACCESS, acl) == 0;
        const int error = errno;
        ::acl_free(acl);
        errno = error;
        return set;
    };

    const std::uint16_t rwx = ACL_READ | ACL_WRITE | ACL_EXECUTE, rx = ACL_READ | ACL_EXECUTE;
    struct Case {
        std::string name;
        bool above; // the ACL is on the folder above the socket's (the runtime folder)
        std::vector<Entry> named;
        std::uint16_t mask;
        bool place;
    };
    std::vector<Case> cases{
        {"another account may write", false, {{ACL_USER, rwx, other}}, rwx, false},
        {"another account may write to the folder above", true, {{ACL_USER, rwx, other}}, rwx, false},
        {"another account may read", false, {{ACL_USER, rx, other}}, rx, true},
        {"the mask takes another account's write away", false, {{ACL_USER, rwx, other}}, rx, true},
        {"the user itself may write", false, {{ACL_USER, rwx, ::geteuid()}}, rwx, true},
    };
    if (othersGroup)
        cases.push_back({"a group that holds others may write", false, {{ACL_GROUP, rwx, *othersGroup}}, rwx, false});
    else
        std::printf("[ note ] left out: no group that holds another account\n");

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Folders f;
        ASSERT_EQ(::chmod(QFile::encodeName(f.root.path()).constData(), 0711), 0);
        // Others may pass through the runtime folder, not write to it.
        ASSERT_TRUE(f.make(QStringLiteral("run"), 0711));
        ASSERT_TRUE(f.make(QStringLiteral("run/sockets"), 0700));
        const std::string run = f.path(QStringLiteral("run"));
        const std::string folder = f.path(QStringLiteral("run/sockets"));
        const std::string &withAcl = c.above ? run : folder;
        if (!setAcl(withAcl, c.above ? 0711 : 0700, c.named, c.mask)) {
            if (errno == ENOTSUP)
                GTEST_SKIP() << "the file system keeps no ACLs";
            FAIL() << "the ACL could not be set: " << std::strerror(errno);
        }
        if (::geteuid() == 0 && c.named.front().tag == ACL_USER && c.named.front().id == other) {
            // What the ACL lets the other account do, asked of the kernel.
            const bool writes = (c.named.front().perm & c.mask & ACL_WRITE) != 0;
            std::string why;
            ASSERT_EQ(quelvar::test::userCanReach(other, other, QString::fromStdString(withAcl), W_OK, &why), writes)
                << why;
        }
        RendezvousPlaces places;
        places.user = ::geteuid();
        places.runtime = run;
        const SharedServerRule rule(places);
        EXPECT_STREQ(name(rule.placeOf(folder + "/bus")), c.place ? "runtime" : "elsewhere");
    }
}

// A folder above the socket that belongs to another user (not root) could be
// emptied and refilled by that user: nothing below it is a place. Needs root,
// to give a folder away.
TEST(SharedServerRule, AFolderAboveThatAnotherUserOwnsIsNoPlace)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to give a folder to another user";
    Folders f;
    ASSERT_TRUE(f.make(QStringLiteral("theirs/tmux-0"), 0700));
    ASSERT_EQ(::chmod(QFile::encodeName(f.root.filePath(QStringLiteral("theirs"))).constData(), 0755), 0);
    ASSERT_EQ(::chown(QFile::encodeName(f.root.filePath(QStringLiteral("theirs"))).constData(), 65534, 65534), 0);
    RendezvousPlaces places;
    places.user = 0;
    places.runtime = f.path(QStringLiteral("theirs"));
    const SharedServerRule rule(places);
    EXPECT_STREQ(name(rule.placeOf(f.path(QStringLiteral("theirs/tmux-0/default")))), "elsewhere");
    EXPECT_STREQ(name(rule.placeOf(f.path(QStringLiteral("theirs/bus")))), "elsewhere");
}

// A shared server listens at a place and holds no socket but Unix-domain ones; a
// connection master may add the TCP connections it made, nothing else.
TEST(SharedServerRule, AServerHoldsNoSocketButUnixOnesExceptAConnectionMastersConnections)
{
    const struct {
        const char *name;
        HeldSockets sockets;
        bool server;
    } cases[] = {
        {"listens at a place, Unix sockets only", {true, false, 0, 0, 0}, true},
        {"listens at a place, with a UDP-Lite or raw socket", {true, false, 1, 1, 0}, false},
        {"listens at a place, with a TCP connection", {true, false, 1, 0, 0}, false},
        {"connection master with its TCP connections", {true, true, 2, 0, 0}, true},
        {"connection master with a listening port or UDP", {true, true, 2, 1, 1}, false},
        {"listens nowhere that counts", {false, false, 0, 0, 0}, false},
        {"listens nowhere, under ~/.ssh claimed", {false, true, 1, 0, 0}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SharedServerRule::isSharedServer(c.sockets), c.server);
    }
}

// Below a spared server: a window the user opened since the spare is theirs
// whatever it holds; elsewhere what holds a network socket goes, the whole
// branch once such a process started since the spare (a restart), and a
// network server run outside a window makes the server a process manager.
TEST(SharedServerRule, WhatRunsBelowASpareIsJudgedByItsBranch)
{
    const struct {
        const char *name;
        ServerBranch branch; // window, openedAfterSpare, tcpListener, networkSinceSpare
        BranchFate fate;
    } cases[] = {
        {"a window the user opened, a dev server in it", {true, true, true, true}, BranchFate::stays},
        {"a window the agent left, its dev server from before", {true, false, true, false}, BranchFate::networkGoes},
        {"a window the agent left, its dev server restarted", {true, false, true, true}, BranchFate::goes},
        {"a job of the server's own, a connection out since", {false, true, false, true}, BranchFate::goes},
        {"a process manager's dev server", {false, false, true, false}, BranchFate::serverGoes},
    };
    const auto text = [](BranchFate fate) {
        switch (fate) {
        case BranchFate::stays:
            return "stays";
        case BranchFate::networkGoes:
            return "networkGoes";
        case BranchFate::goes:
            return "goes";
        case BranchFate::serverGoes:
            return "serverGoes";
        }
        return "?";
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(text(SharedServerRule::fateOf(c.branch)), text(c.fate));
    }
}
