#pragma once

#include <QHashFunctions>
#include <QHostAddress>
#include <QList>

#include <optional>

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

// One place held by a peer, and whether it may be taken from it.
struct HeldPlace {
    PeerKey peer;
    bool takeable = false;
};

// When every place is taken: the peer that gives one to a newcomer from
// `newcomer`, which is the peer holding the most places among those with a
// takeable one, when it holds more than the newcomer's peer would with the
// place. None: the newcomer is refused. A peer with a fair share keeps it,
// so newcomers from many peers cannot make the places change hands without
// end.
std::optional<PeerKey> fairShareDonor(const QList<HeldPlace> &places, const PeerKey &newcomer);

} // namespace quelvar
