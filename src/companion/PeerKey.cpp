#include "companion/PeerKey.h"

#include <QHash>

namespace quelvar {

PeerKey PeerKey::of(const QHostAddress &address)
{
    bool isIPv4 = false;
    const quint32 v4 = address.toIPv4Address(&isIPv4);
    if (isIPv4)
        return {false, v4};
    const Q_IPV6ADDR v6 = address.toIPv6Address();
    quint64 prefix = 0;
    for (int i = 0; i < 8; ++i)
        prefix = (prefix << 8) | v6[i];
    return {true, prefix};
}

std::optional<PeerKey> fairShareDonor(const QList<HeldPlace> &places, const PeerKey &newcomer)
{
    struct Holding {
        int places = 0;
        bool takeable = false;
    };
    QHash<PeerKey, Holding> holdings;
    holdings.reserve(places.size());
    for (const HeldPlace &place : places) {
        Holding &holding = holdings[place.peer];
        ++holding.places;
        holding.takeable = holding.takeable || place.takeable;
    }
    const int newcomerWouldHold = holdings.value(newcomer).places + 1;
    std::optional<PeerKey> donor;
    int most = newcomerWouldHold;
    for (auto it = holdings.cbegin(); it != holdings.cend(); ++it) {
        if (it->takeable && it->places > most) {
            most = it->places;
            donor = it.key();
        }
    }
    return donor;
}

} // namespace quelvar
