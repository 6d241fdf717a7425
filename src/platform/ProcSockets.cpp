#include "platform/ProcSockets.h"

#include "platform/ProcFiles.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <linux/kcmp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace quelvar::childprocess {

namespace {

// A listening socket's state, as TCP and the Unix-domain diagnostics count
// it.
constexpr unsigned listenState = 10;

// Calls `each(line)` for every line of a /proc/net table but its heading,
// each NUL-terminated in place.
template <typename Each>
void forEachLine(std::string &text, Each each)
{
    size_t start = text.find('\n');
    while (start != std::string::npos && start + 1 < text.size()) {
        size_t end = text.find('\n', start + 1);
        if (end == std::string::npos)
            end = text.size();
        text[end] = '\0';
        each(text.c_str() + start + 1);
        start = end < text.size() - 1 ? end : std::string::npos;
    }
}

// Whether threads `a` and `b` share one descriptor table; false when the
// kernel cannot be asked.
bool sameDescriptorTable(pid_t a, pid_t b)
{
#ifdef SYS_kcmp
    return ::syscall(SYS_kcmp, a, b, KCMP_FILES, 0, 0) == 0;
#else
    (void)a;
    (void)b;
    return false;
#endif
}

// Adds the sockets in thread `thread`'s descriptor table that `seen` does
// not hold yet to `found`; false when the table lists nothing (the thread
// has exited, or the table cannot be read).
bool readSocketsOfTable(pid_t pid, pid_t thread, std::unordered_set<unsigned long> &seen,
                        std::vector<HeldSocket> &found)
{
    char folder[96];
    std::snprintf(folder, sizeof folder, "/proc/%ld/task/%ld/fd", static_cast<long>(pid), static_cast<long>(thread));
    bool listed = false;
    forEachEntryOf(folder, [&](const char *name) {
        listed = true;
        char link[192];
        char target[64];
        std::snprintf(link, sizeof link, "%s/%s", folder, name);
        const ssize_t n = ::readlink(link, target, sizeof target - 1);
        if (n <= 0)
            return;
        target[n] = '\0';
        HeldSocket socket;
        if (std::sscanf(target, "socket:[%lu]", &socket.inode) != 1 || !seen.insert(socket.inode).second)
            return;
        // The protocol's name, from the socket itself ("UNIX-STREAM",
        // "TCPv6", "UDP-Lite", ...). One that cannot be read is not taken
        // for a Unix-domain socket.
        char protocol[32] = {};
        const ssize_t size = ::getxattr(link, "system.sockprotoname", protocol, sizeof protocol - 1);
        if (size > 0) {
            const std::string_view kind(protocol, ::strnlen(protocol, static_cast<size_t>(size)));
            socket.unixDomain = kind.starts_with("UNIX");
            socket.tcp = kind == "TCP" || kind == "TCPv6";
        }
        found.push_back(socket);
    });
    return listed;
}

int openDiagnostics(const void *)
{
    return ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
}

} // namespace

const std::string *SocketTable::listeningPath(unsigned long inode)
{
    loadUnix();
    const auto it = m_listening.find(inode);
    return it == m_listening.end() ? nullptr : &it->second;
}

bool SocketTable::isTcpConnection(unsigned long inode)
{
    loadTcp();
    return m_tcpConnections.contains(inode);
}

bool SocketTable::isTcpListener(unsigned long inode)
{
    loadTcp();
    return m_tcpListeners.contains(inode);
}

void SocketTable::loadUnix()
{
    if (m_unixLoaded)
        return;
    m_unixLoaded = true;
    if (!loadUnixFromDiagnostics()) {
        m_listening.clear();
        loadUnixFromProc();
    }
}

bool SocketTable::loadUnixFromDiagnostics()
{
    const int fd = openWithReserve(openDiagnostics, nullptr);
    if (fd < 0)
        return false;
    struct {
        nlmsghdr header;
        unix_diag_req request;
    } ask{};
    ask.header.nlmsg_len = sizeof ask;
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    ask.header.nlmsg_seq = 1;
    ask.request.sdiag_family = AF_UNIX;
    ask.request.udiag_states = 1u << listenState;
    ask.request.udiag_show = UDIAG_SHOW_NAME;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &ask, sizeof ask, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof ask)) {
        closeReserved(fd);
        return false;
    }
    alignas(nlmsghdr) char buffer[32768];
    bool done = false;
    bool failed = false;
    while (!done && !failed) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            failed = true;
            break;
        }
        auto length = static_cast<unsigned>(got);
        for (auto *message = reinterpret_cast<nlmsghdr *>(buffer); NLMSG_OK(message, length);
             message = NLMSG_NEXT(message, length)) {
            if (message->nlmsg_type == NLMSG_DONE) {
                done = true;
                break;
            }
            if (message->nlmsg_type == NLMSG_ERROR) {
                failed = true;
                break;
            }
            if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
                message->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg)))
                continue;
            const auto *socket = static_cast<const unix_diag_msg *>(NLMSG_DATA(message));
            if (socket->udiag_state != listenState)
                continue;
            auto attributesLength = static_cast<unsigned>(message->nlmsg_len - NLMSG_LENGTH(sizeof *socket));
            for (auto *attribute = reinterpret_cast<rtattr *>(const_cast<unix_diag_msg *>(socket) + 1);
                 RTA_OK(attribute, attributesLength); attribute = RTA_NEXT(attribute, attributesLength)) {
                if (attribute->rta_type != UNIX_DIAG_NAME)
                    continue;
                // The bound address: a path (with its closing NUL), or an
                // abstract name, which starts with a NUL.
                const auto *name = static_cast<const char *>(RTA_DATA(attribute));
                const size_t size = RTA_PAYLOAD(attribute);
                if (size > 0 && name[0] != '\0')
                    m_listening[socket->udiag_ino] = std::string(name, ::strnlen(name, size));
            }
        }
    }
    closeReserved(fd);
    return done;
}

void SocketTable::loadUnixFromProc()
{
    std::string text;
    if (readWholeProcFile("/proc/net/unix", text))
        m_listening = listeningInProcTable(std::move(text));
}

std::unordered_map<unsigned long, std::string> listeningInProcTable(std::string table)
{
    // "Num RefCount Protocol Flags Type St Inode [Path]"; the flag 0x10000
    // marks a listening socket. A path may hold a line feed, and what
    // follows it reads as a line of its own: an inode met twice is known
    // for nothing.
    std::unordered_map<unsigned long, std::string> listening;
    std::unordered_set<unsigned long> seen;
    std::unordered_set<unsigned long> doubtful;
    forEachLine(table, [&](const char *line) {
        unsigned long flags = 0, inode = 0;
        int pathAt = 0;
        if (std::sscanf(line, "%*s %*s %*s %lx %*s %*s %lu %n", &flags, &inode, &pathAt) < 2)
            return;
        if (!seen.insert(inode).second) {
            doubtful.insert(inode);
            return;
        }
        if ((flags & 0x10000) && pathAt > 0 && line[pathAt] == '/')
            listening.emplace(inode, std::string(line + pathAt));
    });
    for (unsigned long inode : doubtful)
        listening.erase(inode);
    return listening;
}

void SocketTable::loadTcp()
{
    if (m_tcpLoaded)
        return;
    m_tcpLoaded = true;
    std::string text;
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        if (!readWholeProcFile(table, text))
            continue;
        forEachLine(text, [this](const char *line) {
            // "sl local remote st tx:rx tr:when retrnsmt uid timeout inode".
            unsigned long state = 0, inode = 0;
            if (std::sscanf(line, "%*s %*s %*s %lx %*s %*s %*s %*s %*s %lu", &state, &inode) == 2 && inode != 0)
                (state == listenState ? m_tcpListeners : m_tcpConnections).insert(inode);
        });
    }
}

std::vector<HeldSocket> socketsOf(pid_t pid)
{
    std::vector<HeldSocket> found;
    std::unordered_set<unsigned long> seen;
    std::vector<pid_t> tablesRead; // a thread of each table read so far
    char tasks[64];
    std::snprintf(tasks, sizeof tasks, "/proc/%ld/task", static_cast<long>(pid));
    forEachEntryOf(tasks, [&](const char *task) {
        char *end = nullptr;
        const long tid = std::strtol(task, &end, 10);
        if (tid <= 0 || *end != '\0')
            return;
        for (pid_t read : tablesRead) {
            if (sameDescriptorTable(read, static_cast<pid_t>(tid)))
                return;
        }
        // A thread that has exited lists no descriptors, and tells nothing
        // of the table of those that run on.
        if (readSocketsOfTable(pid, static_cast<pid_t>(tid), seen, found))
            tablesRead.push_back(static_cast<pid_t>(tid));
    });
    return found;
}

HeldSockets heldSockets(pid_t pid, SocketTable &table, const SharedServerRule &rule)
{
    HeldSockets held;
    for (const HeldSocket &socket : socketsOf(pid)) {
        if (!socket.unixDomain) {
            ++held.notUnix;
            if (!socket.tcp || !table.isTcpConnection(socket.inode))
                ++held.notTcpConnection;
            if (socket.tcp && table.isTcpListener(socket.inode))
                ++held.tcpListeners;
            continue;
        }
        const std::string *path = table.listeningPath(socket.inode);
        if (!path)
            continue;
        const SocketPlace place = rule.placeOf(*path);
        if (place != SocketPlace::elsewhere)
            held.listensAtPlace = true;
        if (place == SocketPlace::ssh)
            held.listensUnderSsh = true;
    }
    return held;
}

} // namespace quelvar::childprocess
