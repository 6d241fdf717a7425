#include "platform/ProcSockets.h"

#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstddef>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace quelvar::childprocess;

namespace {

struct Socket {
    int fd;
    explicit Socket(int domain, int type, int protocol = 0) : fd(::socket(domain, type | SOCK_CLOEXEC, protocol)) {}
    ~Socket() { ::close(fd); }
    unsigned long inode() const
    {
        struct stat info {};
        return ::fstat(fd, &info) == 0 ? static_cast<unsigned long>(info.st_ino) : 0;
    }
};

bool listenAt(const Socket &socket, const std::string &path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.data(), path.size());
    return ::bind(socket.fd, reinterpret_cast<sockaddr *>(&address),
                  static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size())) == 0 &&
           ::listen(socket.fd, 4) == 0;
}

} // namespace

// A socket path may hold a line feed, and what follows it reads as a line
// of the kernel's table: here one that names another socket of the same
// process (bound nowhere) as listening in the runtime folder. Neither the
// socket diagnostics nor the table's reading give that socket a path.
TEST(ProcSockets, APathCannotGiveAnotherSocketAPath)
{
    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());
    Socket unbound(AF_UNIX, SOCK_STREAM);
    Socket forger(AF_UNIX, SOCK_STREAM);
    // The slashes of the claimed path are folders of the forger's making.
    const QString lead = QStringLiteral("/f\n0: 0 0 10000 1 1 %1 ").arg(unbound.inode());
    ASSERT_TRUE(QDir().mkpath(scratch.path() + lead + QStringLiteral("/run/user")));
    const std::string forged = QFile::encodeName(scratch.path() + lead).toStdString() + "/run/user/x";
    ASSERT_TRUE(listenAt(forger, forged)) << std::strerror(errno);

    SocketTable table;
    EXPECT_EQ(table.listeningPath(unbound.inode()), nullptr);
    const std::string *path = table.listeningPath(forger.inode());
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(*path, forged) << "the path as it was bound, line feed and all";

    QFile proc(QStringLiteral("/proc/net/unix"));
    ASSERT_TRUE(proc.open(QIODevice::ReadOnly));
    const auto listed = listeningInProcTable(proc.readAll().toStdString());
    EXPECT_FALSE(listed.contains(unbound.inode())) << "the forged line was believed";

    // A table of the same shape: only the plain listening path counts.
    const auto crafted = listeningInProcTable("Num       RefCount Protocol Flags    Type St Inode Path\n"
                                              "0000: 00000002 00000000 00010000 0001 01 101 /run/user/1/bus\n"
                                              "0000: 00000002 00000000 00000000 0001 03 102 /run/user/1/peer\n"
                                              "0000: 00000002 00000000 00010000 0001 01 103 @abstract\n"
                                              "0000: 00000002 00000000 00010000 0001 01 104 /tmp/a\n"
                                              "0: 0 0 10000 1 1 104 /run/user/1/claimed\n"
                                              "0000: 00000002 00000000 00010000 0001 01 105 relative\n");
    ASSERT_EQ(crafted.size(), 1u);
    EXPECT_EQ(crafted.at(101), "/run/user/1/bus");
}

// Every socket is told by its own protocol: beside the Unix-domain ones, a
// UDP-Lite socket, a netlink socket and a TCP socket are all not
// Unix-domain, and only the TCP one is TCP.
TEST(ProcSockets, EverySocketOfAnotherKindIsCounted)
{
    Socket stream(AF_UNIX, SOCK_STREAM);
    Socket datagram(AF_UNIX, SOCK_DGRAM);
    Socket udpLite(AF_INET, SOCK_DGRAM, IPPROTO_UDPLITE);
    Socket tcp(AF_INET6, SOCK_STREAM);
    Socket netlink(AF_NETLINK, SOCK_DGRAM);
    ASSERT_GE(udpLite.fd, 0) << "no UDP-Lite here";
    const struct {
        const char *name;
        const Socket &socket;
        bool unixDomain;
        bool tcp;
    } cases[] = {
        {"Unix stream", stream, true, false},  {"Unix datagram", datagram, true, false},
        {"UDP-Lite", udpLite, false, false},   {"TCP over IPv6", tcp, false, true},
        {"netlink", netlink, false, false},
    };
    const std::vector<HeldSocket> held = socketsOf(::getpid());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto it = std::find_if(held.begin(), held.end(),
                                     [&](const HeldSocket &s) { return s.inode == c.socket.inode(); });
        ASSERT_NE(it, held.end());
        EXPECT_EQ(it->unixDomain, c.unixDomain);
        EXPECT_EQ(it->tcp, c.tcp);
    }
}

// A thread may unshare its descriptor table: a TCP listener it opens then is
// in its table only, not in the one the process's other threads share. It
// is counted as the process's, and so is a socket of the shared table.
TEST(ProcSockets, ASocketInAThreadsOwnTableIsCounted)
{
    Socket shared(AF_UNIX, SOCK_STREAM);
    std::promise<unsigned long> opened;
    std::promise<void> done;
    std::thread thread([&] {
        if (::unshare(CLONE_FILES) != 0) {
            opened.set_value(0);
            return;
        }
        Socket own(AF_INET, SOCK_STREAM);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool listening =
            ::bind(own.fd, reinterpret_cast<sockaddr *>(&local), sizeof local) == 0 && ::listen(own.fd, 4) == 0;
        opened.set_value(listening ? own.inode() : 0);
        done.get_future().wait();
    });
    const unsigned long inode = opened.get_future().get();
    const auto finish = qScopeGuard([&] {
        done.set_value();
        thread.join();
    });
    ASSERT_NE(inode, 0u) << "the thread could not unshare its table or listen: " << std::strerror(errno);

    const std::vector<HeldSocket> held = socketsOf(::getpid());
    const auto has = [&](unsigned long wanted) {
        return std::any_of(held.begin(), held.end(), [&](const HeldSocket &s) { return s.inode == wanted; });
    };
    EXPECT_TRUE(has(inode)) << "the listener in the thread's own table";
    EXPECT_TRUE(has(shared.inode())) << "a socket of the table the other threads share";
    SocketTable table;
    EXPECT_TRUE(table.isTcpListener(inode));
}
