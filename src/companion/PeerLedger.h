#pragma once

// What the host remembers of each peer that connects to it: its newcomers
// (the share of them let through, ArrivalShare) and the penalty its
// connections earned by ending without authenticating. Safe to use from any
// thread.
//
// What holds:
//  - A penalty of p shrinks the peer's unauthenticated places to
//    places/(1+p) (at least one) and its newcomers' rate by 1+p; it halves
//    every `penaltyHalfLife`, and a trusted peer (one a paired device signed
//    in from) keeps its full places and rate whatever its penalty.
//  - Only a connection that was given a place can earn a penalty: one turned
//    away before it could say anything costs its peer nothing.
//  - A peer whose newcomers its class turned away lately weighs more in
//    the class's share next time (twice for each turned away, those fading
//    with `turnedAwayHalfLife`, at most `maxWeight`), and a penalized peer
//    that is not trusted weighs 1+p times less: a device that tries again
//    gains chance against strangers that come once from ever new addresses
//    or keep wasting places, and loses none against any other.
//  - Peers are forgotten when there are too many: first those with no
//    penalty left that have not been heard from for a window, then the ones
//    heard from least lately.

#include "companion/ArrivalShare.h"
#include "companion/PeerKey.h"
#include "core/Clock.h"

#include <QHash>
#include <QMutex>

class QRandomGenerator;

namespace quelvar {

class PeerLedger {
public:
    struct Limits {
        // Newcomers a second from one peer, before its penalty; a trusted
        // peer's.
        double perSecond = 16;
        double trustedPerSecond = 64;
        // Unauthenticated places of one peer, before its penalty.
        int places = 8;
        Clock::Duration penaltyHalfLife{120000};
    };
    // Peers remembered; beyond this the ones that have recovered, then the
    // ones heard from least lately, are forgotten.
    static constexpr qsizetype maxPeers = 16384;
    static constexpr double maxPenalty = 1000;
    static constexpr double maxWeight = 8;
    static constexpr Clock::Duration turnedAwayHalfLife{3000};

    PeerLedger() = default;
    explicit PeerLedger(Limits limits) : m_limits(limits) {}

    const Limits &limits() const { return m_limits; }

    // Whether a newcomer from `peer` goes on, by its peer's share.
    bool admit(const PeerKey &peer, bool trusted, Clock::Duration now, QRandomGenerator &random);
    // A newcomer of `peer` that its peer's share let through was turned
    // away by its class's share; the weight it has there now.
    void turnedAway(const PeerKey &peer, Clock::Duration now);
    double weight(const PeerKey &peer, bool trusted, Clock::Duration now) const;
    // One connection of `peer`, given a place, ended without authenticating.
    void penalize(const PeerKey &peer, Clock::Duration now);
    double penalty(const PeerKey &peer, Clock::Duration now) const;
    // The unauthenticated connections `peer` may hold now.
    int places(const PeerKey &peer, bool trusted, Clock::Duration now) const;

    // Shares and penalties go (companion access switched off).
    void clear();

private:
    struct Peer {
        ArrivalShare newcomers;
        double penalty = 0;
        Clock::Duration penaltyAt{0};
        double turnedAway = 0;
        Clock::Duration turnedAwayAt{0};
    };

    double decayed(const Peer &peer, Clock::Duration now) const;
    double penaltyLocked(const PeerKey &peer, Clock::Duration now) const;
    // The peer's record, made when new (forgetting others when full).
    Peer &record(const PeerKey &peer, Clock::Duration now);
    void forgetSome(Clock::Duration now);

    mutable QMutex m_mutex;
    Limits m_limits;
    QHash<PeerKey, Peer> m_peers;
};

} // namespace quelvar
