#pragma once

// Who gets one of the places for connections that have not authenticated,
// and who gives one up: the policy alone, from the places held and what is
// known of each peer. Pure: it reads nothing but its arguments.
//
// What holds:
//  - A newcomer whose peer holds all the places it may takes the place of
//    one of its peer's own connections.
//  - Otherwise, with every place taken, the peer using the largest share of
//    its places gives one up (the most penalized among equals), unless the
//    newcomer's peer would then use a larger share of its own: then the
//    newcomer is refused. No count of peers or connections can keep a
//    newcomer out whose peer holds less than its share.
//  - Of a peer's places, the one whose handshake has stood still the longest
//    gives way: a handshake that moves on (a device answering) outlasts the
//    ones that wait for nothing, however many there are.
//  - A trusted peer's first `reservedPlaces` cannot be taken by a newcomer
//    from a peer that is not trusted.

#include "companion/PeerKey.h"
#include "core/Clock.h"

#include <QList>

#include <functional>

namespace quelvar {

// A place held by a connection that has not authenticated.
struct HeldPlace {
    PeerKey peer;
    // When its handshake last moved on (the connection, the upgrade, the
    // hello).
    Clock::Duration steppedAt{0};
};

// What the policy needs to know of a peer.
struct PeerStanding {
    // The unauthenticated connections it may hold now.
    int places = 8;
    double penalty = 0;
    bool trusted = false;
};

class PlacePolicy {
public:
    struct Verdict {
        enum class Kind { admit, displace, refuse } kind = Kind::admit;
        // With displace: the index into the places of the one that goes.
        qsizetype place = -1;
    };
    using Standing = std::function<PeerStanding(const PeerKey &)>;

    explicit PlacePolicy(int reservedPlaces = 4) : m_reservedPlaces(reservedPlaces) {}

    // Where a newcomer from `newcomer` goes when `held` are the places
    // taken and `capacity` the places there are.
    Verdict decide(const QList<HeldPlace> &held, const PeerKey &newcomer, qsizetype capacity,
                   const Standing &standing) const;

private:
    int m_reservedPlaces;
};

} // namespace quelvar
