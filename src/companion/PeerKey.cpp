/*
 * Reduces a host address to the key it is counted under, and turns keys into text and back. of()
 * tests the special cases first and falls back to the /64. fromText() passes what it parsed
 * through of() again, so both ways of making a key follow the same rules.
 */
#include "companion/PeerKey.h"

namespace quelvar {

namespace {

quint64 bitsAt(const Q_IPV6ADDR &v6, int from)
{
    quint64 bits = 0;
    for (int i = from; i < from + 8; ++i)
        bits = (bits << 8) | v6[i];
    return bits;
}

// Undoes two bitsAt() calls: the lowest byte of each half lands at index 7 or 15, since the
// address is stored highest byte first.
Q_IPV6ADDR addressOf(quint64 high, quint64 low)
{
    Q_IPV6ADDR v6{};
    for (int i = 0; i < 8; ++i) {
        v6[7 - i] = quint8(high >> (8 * i));
        v6[15 - i] = quint8(low >> (8 * i));
    }
    return v6;
}

constexpr quint64 nat64WellKnown = 0x0064ff9b00000000ull; // 64:ff9b::/96, with the next 32 bits zero
constexpr quint64 nat64LocalUse = 0x0064ff9b0001ull;      // 64:ff9b:1::/48

} // namespace

PeerKey PeerKey::of(const QHostAddress &address)
{
    bool isIPv4 = false;
    const quint32 v4 = address.toIPv4Address(&isIPv4);
    if (isIPv4)
        return {Kind::ipv4, 0, v4, {}};
    const Q_IPV6ADDR v6 = address.toIPv6Address();
    const quint64 high = bitsAt(v6, 0);
    const quint64 low = bitsAt(v6, 8);
    // For 64:ff9b::c000:207, `low` is 0xc0000207, which gives the same key as 192.0.2.7.
    if (high == nat64WellKnown && (low >> 32) == 0)
        return {Kind::ipv4, 0, low & 0xFFFFFFFFull, {}};
    // A /10 fixes the top 10 of the 64 bits, hence the shift by 54; fe80 up to febf match. The
    // scope is kept because the same link-local address can exist on several links.
    if ((high >> 54) == (0xfe80ull >> 6))
        return {Kind::ipv6Host, high, low, address.scopeId()};
    if ((high >> 16) == nat64LocalUse || address.isLoopback())
        return {Kind::ipv6Host, high, low, {}};
    return {Kind::ipv6Network, high, 0, {}};
}

QString PeerKey::text() const
{
    switch (kind) {
    case Kind::ipv4:
        return QHostAddress(quint32(low)).toString();
    case Kind::ipv6Network:
        return QHostAddress(addressOf(high, 0)).toString() + QStringLiteral("/64");
    case Kind::ipv6Host: {
        QHostAddress address(addressOf(high, low));
        address.setScopeId(scope);
        return address.toString();
    }
    }
    return {};
}

std::optional<PeerKey> PeerKey::fromText(const QString &text)
{
    if (text.endsWith(QLatin1StringView("/64"))) {
        // Dropping three characters removes only "/64" and leaves an address such as
        // "2001:db8:1:2::".
        const QHostAddress prefix(text.chopped(3));
        if (prefix.protocol() != QAbstractSocket::IPv6Protocol)
            return std::nullopt;
        const PeerKey key = of(prefix);
        // Comparing with text() admits one spelling per network: "2001:db8:1:2::1/64" gives the
        // right key but is refused.
        if (key.kind != Kind::ipv6Network || key.text() != text)
            return std::nullopt;
        return key;
    }
    const QHostAddress address(text);
    if (address.isNull())
        return std::nullopt;
    const PeerKey key = of(address);
    if (key.kind == Kind::ipv6Network)
        return std::nullopt; // a host of a /64 is written as its /64
    return key;
}

} // namespace quelvar
