#include "platform/SharedServerRule.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <string>

#include <sys/stat.h>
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
        {"home/.ssh/shared", 0770},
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

// A shared server listens at a place and holds Unix-domain sockets only; a
// connection master may add the TCP connections it made, nothing else.
// Below a spared server, what started later is the user's; what was there
// already stays only without a socket of another kind.
TEST(SharedServerRule, AServerHoldsNoSocketButUnixOnesExceptAConnectionMastersConnections)
{
    const struct {
        const char *name;
        HeldSockets sockets;
        bool server;
        bool staysIfThereBefore;
    } cases[] = {
        {"listens at a place, Unix sockets only", {true, false, 0, 0}, true, true},
        {"listens at a place, with a UDP-Lite or raw socket", {true, false, 1, 1}, false, false},
        {"listens at a place, with a TCP connection", {true, false, 1, 0}, false, false},
        {"connection master with its TCP connections", {true, true, 2, 0}, true, false},
        {"connection master with a listening port or UDP", {true, true, 2, 1}, false, false},
        {"listens nowhere that counts", {false, false, 0, 0}, false, true},
        {"listens nowhere, under ~/.ssh claimed", {false, true, 1, 0}, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SharedServerRule::isSharedServer(c.sockets), c.server);
        EXPECT_EQ(SharedServerRule::staysBelowServer(false, c.sockets), c.staysIfThereBefore);
        EXPECT_TRUE(SharedServerRule::staysBelowServer(true, c.sockets));
    }
}
