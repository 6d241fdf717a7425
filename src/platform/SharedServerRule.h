#pragma once

// Which of the processes an agent started are the user's shared servers,
// from what the sockets they hold and the folders those are bound in look
// like now. The rest of a stop (who is detached, who is below whom) is
// MarkedStop's; this is the policy alone, and it reads nothing but the
// folders it is asked about.
//
// What holds:
//  - A place is recognised by what the file system shows, never by how a
//    variable spells it: the socket's folder and every place are compared as
//    real paths (every symbolic link, "." and ".." resolved).
//  - A place is one the user's own clients trust: the socket's folder
//    belongs to the user and nobody else may write to it, and no folder
//    above it may be written to by anyone but the user or root, except one
//    with the sticky bit (as /tmp), where others cannot move or replace
//    what is the user's. A folder its group may write to is written to by
//    nobody else when that group holds nobody but the user: the user's
//    private group (what mkdir makes under umask 002 where each user has a
//    group of their own), or a group with no member at all (root, who may
//    write anywhere anyway, counts as no one else). Who is in a group is
//    asked of the system's user and group databases (no other account has
//    it as its group, and its member list names nobody else); a group that
//    cannot be looked up, or whose accounts cannot be told (the walk of the
//    account database never met the user's own account: it could not be
//    read whole), counts as others'. A folder whose access ACL lets another
//    account, or a group that holds someone else, write to it (what its
//    mask leaves standing) is written to by others too; so is one whose ACL
//    cannot be read.
//  - The places, and nothing else:
//     - a terminal multiplexer's per-user folder: any folder named
//       "tmux-<uid>" that the user owns with mode 0700 (the shape the
//       multiplexer itself insists on), wherever its TMUX_TMPDIR put it;
//     - anything at or below the user's runtime folder ($XDG_RUNTIME_DIR:
//       the session bus, the key agents' sockets, a multiplexer whose
//       TMUX_TMPDIR points there);
//     - the GnuPG home's own sockets (${GNUPGHOME:-~/.gnupg}/S.*);
//     - ~/.ssh and the folders below it (connection masters' control paths).
//  - A shared server listens at a place and holds no socket but Unix-domain
//    ones; a connection master (listening under ~/.ssh) may also hold TCP
//    connections it made, never a listening TCP socket or anything else.
//  - Below a spared server, each of its children with everything below it
//    (a branch) is judged on its own: a window the user opened in it since
//    it was spared (a child that leads a session of its own on a terminal,
//    as a multiplexer's windows do, started after the spare) is the user's,
//    whatever it holds. Any other branch is the agent's, or the server's
//    own doing: what in it holds a socket other than Unix-domain goes, and
//    the whole branch goes once such a process in it started after the
//    spare (something there restarts what was ended: a loop in a window
//    the agent opened). A branch outside a window that listens on a TCP
//    port makes the server a process manager running a network server,
//    which is no shared server: it goes with everything below it.

#include <cstdint>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace quelvar::childprocess {

// Where the user's own clients look for their servers without being told,
// as the variables named them when the rule was made.
struct RendezvousPlaces {
    uid_t user = 0;
    std::string runtime;   // $XDG_RUNTIME_DIR; empty when unset
    std::string gnupgHome; // ${GNUPGHOME:-~/.gnupg}; empty without either
    std::string ssh;       // ~/.ssh; empty without a home

    // From this process's environment now (the home from HOME, else from the
    // user's password entry) and its effective user.
    static RendezvousPlaces fromEnvironment();
};

enum class SocketPlace : std::uint8_t {
    elsewhere,   // not a place the user's clients look at, or not one they trust
    multiplexer, // a "tmux-<uid>" folder
    runtime,     // at or below the runtime folder
    gnupgHome,   // a socket of the GnuPG home
    ssh,         // at or below ~/.ssh
};

// The sockets one process holds, as the kernel lists them.
struct HeldSockets {
    bool listensAtPlace = false; // a Unix-domain socket listening at a place
    bool listensUnderSsh = false; // ... and that place is ~/.ssh or below
    int notUnix = 0;             // sockets the kernel does not list as Unix-domain
    int notTcpConnection = 0;    // of those, the ones that are not TCP connections
    int tcpListeners = 0;        // of those, TCP sockets listening on a port
};

// One child of a spared server with everything below it, as one pass saw it.
struct ServerBranch {
    bool window = false;            // the child leads a session of its own on a terminal
    bool openedAfterSpare = false;  // the child started after the server was first spared
    bool tcpListener = false;       // a process in it listens on a TCP port
    bool networkSinceSpare = false; // a process in it that started after the spare holds a socket other than Unix-domain
};

// What becomes of a branch below a spared server.
enum class BranchFate : std::uint8_t {
    stays,       // the user's window: all of it stays, whatever it holds
    networkGoes, // its processes that hold a socket other than Unix-domain go
    goes,        // all of it goes
    serverGoes,  // the server is a process manager: it goes with all below it
};

class SharedServerRule {
public:
    explicit SharedServerRule(RendezvousPlaces places) : m_places(std::move(places)) {}

    // The rule of this process, made from the environment it had when its
    // instance mark was made (see instanceMark): nothing a process sets for
    // itself later moves the places.
    static const SharedServerRule &forThisProcess();

    // Where a Unix-domain socket bound at `path` listens; `elsewhere` for a
    // relative path, an abstract name, a place that is not one of the list
    // or one that is not the user's own.
    SocketPlace placeOf(std::string_view path) const;

    // Whether a detached process holding `sockets` is one of the user's
    // shared servers.
    static bool isSharedServer(const HeldSockets &sockets);

    // What becomes of `branch`, below a spared server (see above).
    static BranchFate fateOf(const ServerBranch &branch);

    // Whether nobody but `user` is in group `group` (see above).
    static bool groupHoldsOnly(gid_t group, uid_t user);

    const RendezvousPlaces &places() const { return m_places; }

private:
    RendezvousPlaces m_places;
};

} // namespace quelvar::childprocess
