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
//    what is the user's.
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

    // Whether a process below a spared server stays with it: one that
    // started after the server was spared is the user's (a window the user
    // opened, an ssh or a dev server run in it); one that was there already
    // stays only while it holds no socket but Unix-domain ones (a process
    // manager's dev servers go).
    static bool staysBelowServer(bool startedAfterSpare, const HeldSockets &sockets);

    const RendezvousPlaces &places() const { return m_places; }

private:
    RendezvousPlaces m_places;
};

} // namespace quelvar::childprocess
