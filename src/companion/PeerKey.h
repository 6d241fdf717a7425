#pragma once

#include "core/Clock.h"

#include <QHash>
#include <QHashFunctions>
#include <QHostAddress>
#include <QList>
#include <QMutex>
#include <QString>

#include <optional>

class QRandomGenerator;

namespace quelvar {

// What the host counts as one peer when it shares its places out: an IPv4
// address, or an IPv6 /64 (a network hands its hosts any address of its
// /64). An IPv4 address written as IPv6 is that IPv4 address.
struct PeerKey {
    bool ipv6 = false;
    quint64 bits = 0;

    bool operator==(const PeerKey &) const = default;
    static PeerKey of(const QHostAddress &address);
};

inline size_t qHash(const PeerKey &key, size_t seed = 0)
{
    return qHashMulti(seed, key.ipv6, key.bits);
}

// A place held by a connection that has not authenticated: its peer, and
// when the connection came.
struct HeldPlace {
    PeerKey peer;
    Clock::Duration since{0};
};

// What the host remembers of each peer that connects to it: how many new
// connections it may still open (a token bucket), the penalty its
// connections earned by ending without authenticating, and whether a
// paired device authenticated from it. Safe to use from any thread.
//
// A penalty of p shrinks the peer's unauthenticated places to places/(1+p)
// (at least one) and slows its bucket by 1+p; it halves every
// `penaltyHalfLife`. A peer a paired device authenticated from is trusted:
// it keeps its full places and rate whatever its penalty, and the first
// `reservedPlaces` of its connections cannot be taken by a newcomer from a
// peer that is not trusted.
struct PeerLimits {
    int burst = 32;
    double perSecond = 16;
    int places = 8;
    int reservedPlaces = 4;
    Clock::Duration penaltyHalfLife{120000};
    // A connection this young, still in its first round trips, gives way
    // only when its address has no older one.
    Clock::Duration settling{250};
    // New connections, all addresses together: a burst, then so many a
    // second from addresses no paired device used (of which a penalized
    // address may take only while more than half the burst is left), and
    // twice as many from the addresses paired devices used.
    int admissionBurst = 4;
    double admissionsPerSecond = 16;
};

class PeerLedger {
public:
    using Limits = PeerLimits;
    // Peers remembered; beyond this the ones that have recovered, then the
    // ones heard from least lately, are forgotten.
    static constexpr qsizetype maxPeers = 16384;
    // Addresses remembered as trusted, the most recently used kept.
    static constexpr qsizetype maxTrusted = 64;
    static constexpr double maxPenalty = 1000;

    PeerLedger() = default;
    explicit PeerLedger(Limits limits) : m_limits(limits) {}

    const Limits &limits() const { return m_limits; }

    // Takes a token for one new connection from `peer`; false when it has
    // none left.
    bool takeToken(const PeerKey &peer, Clock::Duration now);
    // Whether a new connection from `peer` goes on: a token of its own, and
    // one of the admissions its kind of address shares: those a paired
    // device used, or the others (half of which a penalized address cannot
    // take). A connection turned away by the shared admissions costs its
    // address.
    bool screen(const PeerKey &peer, Clock::Duration now);
    // One connection of `peer` ended without authenticating.
    void penalize(const PeerKey &peer, Clock::Duration now);
    double penalty(const PeerKey &peer, Clock::Duration now) const;
    // The unauthenticated connections `peer` may hold now.
    int places(const PeerKey &peer, Clock::Duration now) const;

    // A paired device authenticated from `peer`.
    void trust(const PeerKey &peer, const QString &deviceId, Clock::Duration now);
    bool isTrusted(const PeerKey &peer) const;
    // The device is revoked: the addresses only it used are trusted no more.
    void forgetDevice(const QString &deviceId);
    void forgetAllDevices();

    // Buckets and penalties go (companion access switched off); trust stays.
    void clearPeers();

    // When all places are taken, or the newcomer's peer holds all it may:
    // which place (an index into `held`, the places of the connections that
    // have not authenticated) gives way to a newcomer from `newcomer`.
    //
    // A newcomer's peer that holds all its places gives up one of its own.
    // Otherwise, when `held` has reached `capacity`, the place goes from the
    // peer with the highest share of its places in use (the most penalized
    // among equals), at random among that peer's places, unless the
    // newcomer's peer would then use a larger share of its own places than
    // that: then the newcomer is refused. Random among equals, and a place
    // still settling is taken only when its peer has no other: no count of
    // peers or connections can keep a newcomer out, and a handshake has to
    // survive only its own few round trips.
    struct Verdict {
        enum class Kind { admit, displace, refuse } kind = Kind::admit;
        qsizetype place = -1;
    };
    Verdict admit(const QList<HeldPlace> &held, const PeerKey &newcomer, qsizetype capacity, Clock::Duration now,
                  QRandomGenerator &random) const;

private:
    struct Peer {
        double tokens = 0;
        Clock::Duration tokensAt{0};
        double penalty = 0;
        Clock::Duration penaltyAt{0};
    };
    struct Trusted {
        QString deviceId;
        Clock::Duration at{0};
    };

    double decayed(const Peer &peer, Clock::Duration now) const;
    // The peer's record, made when new (forgetting others when full).
    Peer &record(const PeerKey &peer, Clock::Duration now);
    void forgetSome(Clock::Duration now);

    bool takeTokenLocked(const PeerKey &peer, Clock::Duration now);
    void penalizeLocked(const PeerKey &peer, Clock::Duration now);
    double penaltyLocked(const PeerKey &peer, Clock::Duration now) const;
    int placesLocked(const PeerKey &peer, Clock::Duration now) const;
    struct Bucket {
        double tokens = -1;
        Clock::Duration at{0};
        // Takes a token unless fewer than 1 + `keep` are left.
        bool take(double burst, double perSecond, Clock::Duration now, double keep);
    };

    mutable QMutex m_mutex;
    Limits m_limits;
    QHash<PeerKey, Peer> m_peers;
    QHash<PeerKey, Trusted> m_trusted;
    Bucket m_admissions;
    Bucket m_trustedAdmissions;
};

} // namespace quelvar
