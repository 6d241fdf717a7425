#pragma once

// The sockets a process holds, read by inode from what the kernel itself
// says of each, so that nothing a process names or binds can pass one kind
// of socket off as another.
//
// What holds:
//  - A socket's kind comes from the socket itself (the protocol name the
//    kernel gives each socket descriptor); one whose kind cannot be read
//    counts as not Unix-domain. So every socket that is not Unix-domain is
//    counted, whatever its family or protocol (TCP, UDP, UDP-Lite, SCTP,
//    raw, packet, netlink, ...).
//  - The path a Unix-domain socket listens at comes from the kernel's
//    socket diagnostics, one record per inode with the path as its own
//    field. Where those cannot be had, /proc/net/unix is read, where a path
//    holding a line feed could write a line of its own: an inode listed
//    more than once there names no path at all, so a forged line can never
//    give a socket a path (a Unix socket's own line is always listed too).
//  - Whether a TCP socket is a connection or listens comes from
//    /proc/net/tcp and /proc/net/tcp6, which hold no text a process chose.
//  - Every descriptor table of a process is read: a thread may have one of
//    its own (it unshared its table), and what it holds counts as the
//    process's. Threads that share a table are told apart from those that
//    do not by the kernel's comparison of the two (kcmp); where that cannot
//    be asked, every thread's table is read.
//  - Read through ProcFiles: working at the descriptor limit, no exceptions
//    but for want of memory.

#include "platform/SharedServerRule.h"

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <sys/types.h>

namespace quelvar::childprocess {

// The Unix-domain sockets and TCP connections of this moment, loaded once
// per pass and only when a question needs them.
class SocketTable {
public:
    // The path Unix-domain socket `inode` listens at; null when it does not
    // listen, is bound to no path, or its path is not known for certain.
    const std::string *listeningPath(unsigned long inode);

    // Whether TCP socket `inode` is a connection, listening on no port.
    bool isTcpConnection(unsigned long inode);
    // Whether TCP socket `inode` listens on a port.
    bool isTcpListener(unsigned long inode);

private:
    void loadUnix();
    bool loadUnixFromDiagnostics();
    void loadUnixFromProc();
    void loadTcp();

    bool m_unixLoaded = false;
    bool m_tcpLoaded = false;
    std::unordered_map<unsigned long, std::string> m_listening;
    std::unordered_set<unsigned long> m_tcpConnections;
    std::unordered_set<unsigned long> m_tcpListeners;
};

// The listening Unix-domain sockets a /proc/net/unix table lists, by inode,
// with the paths they listen at; an inode the table lists more than once is
// left out (see above).
std::unordered_map<unsigned long, std::string> listeningInProcTable(std::string table);

// A socket descriptor of a process: its inode and whether the kernel calls
// it a Unix-domain socket.
struct HeldSocket {
    unsigned long inode = 0;
    bool unixDomain = false;
    bool tcp = false;
};

// The sockets process `pid` holds, in any of its descriptor tables (read
// through every thread that runs: the descriptors of a leader that has
// exited are no longer listed), each socket once. Empty when none, or when
// they cannot be read.
std::vector<HeldSocket> socketsOf(pid_t pid);

// What the sockets of process `pid` say about it under `rule`.
HeldSockets heldSockets(pid_t pid, SocketTable &table, const SharedServerRule &rule);

} // namespace quelvar::childprocess
