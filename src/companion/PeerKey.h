#pragma once

// What the host counts as one peer when it shares its places and its
// newcomers out, and when it trusts an address a paired device used.
//
// What holds:
//  - An IPv4 address is one peer. So is an IPv4 address written as IPv6: a
//    mapped one (::ffff:a.b.c.d) and one seen through the well-known NAT64
//    prefix (64:ff9b::/96) are that IPv4 address.
//  - An IPv6 address is counted by its /64 (a network hands its hosts any
//    address of its /64), except where the /64 holds hosts that are not one
//    network's: a link-local address (fe80::/10) is one peer with its link,
//    and so are an address of the local-use NAT64 prefix (64:ff9b:1::/48)
//    and the loopback address, each on its own.
//  - A key has one text form (text()), which fromText() reads back: the
//    registry keeps the addresses a device signed in from in that form.

#include <QHashFunctions>
#include <QHostAddress>
#include <QString>

#include <optional>

namespace quelvar {

struct PeerKey {
    enum class Kind : quint8 { ipv4, ipv6Network, ipv6Host };
    Kind kind = Kind::ipv4;
    // IPv4: the address in `low`. A /64: the prefix in `high`. A host: the
    // whole address, `high` then `low`.
    quint64 high = 0;
    quint64 low = 0;
    // The link of a link-local host (its interface, as the system names it).
    QString scope;

    bool operator==(const PeerKey &) const = default;
    static PeerKey of(const QHostAddress &address);

    // "192.0.2.7", "2001:db8:1:2::/64", "fe80::1%eth0".
    QString text() const;
    static std::optional<PeerKey> fromText(const QString &text);
};

inline size_t qHash(const PeerKey &key, size_t seed = 0)
{
    return qHashMulti(seed, quint8(key.kind), key.high, key.low, key.scope);
}

} // namespace quelvar
