#include "companion/PeerKey.h"

#include <QMutexLocker>
#include <QVarLengthArray>
#include <QRandomGenerator>

#include <algorithm>
#include <cmath>
#include <vector>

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

bool PeerLedger::Bucket::take(double burst, double perSecond, Clock::Duration now, double keep)
{
    if (tokens < 0)
        tokens = burst;
    else
        tokens = std::min(burst, tokens + double((now - at).count()) * perSecond / 1000.0);
    at = now;
    if (tokens < 1 + keep)
        return false;
    tokens -= 1;
    return true;
}

double PeerLedger::decayed(const Peer &peer, Clock::Duration now) const
{
    if (peer.penalty <= 0)
        return 0;
    const double halfLives = double((now - peer.penaltyAt).count()) / double(m_limits.penaltyHalfLife.count());
    return halfLives <= 0 ? peer.penalty : peer.penalty * std::exp2(-halfLives);
}

PeerLedger::Peer &PeerLedger::record(const PeerKey &peer, Clock::Duration now)
{
    auto it = m_peers.find(peer);
    if (it != m_peers.end())
        return *it;
    if (m_peers.size() >= maxPeers)
        forgetSome(now);
    return *m_peers.insert(peer, Peer{double(m_limits.burst), now, 0, now});
}

void PeerLedger::forgetSome(Clock::Duration now)
{
    // Peers whose bucket is full again and whose penalty has all but gone
    // are as good as new.
    const auto recovered = [&](const Peer &p) {
        const double tokens = p.tokens + double((now - p.tokensAt).count()) * m_limits.perSecond / 1000.0;
        return tokens >= m_limits.burst && decayed(p, now) < 0.05;
    };
    m_peers.removeIf([&](const auto &entry) { return recovered(entry.value()); });
    if (m_peers.size() < maxPeers * 3 / 4)
        return;
    // Else those heard from least lately go, until a quarter is free.
    std::vector<Clock::Duration> last;
    last.reserve(size_t(m_peers.size()));
    for (const Peer &p : std::as_const(m_peers))
        last.push_back(std::max(p.tokensAt, p.penaltyAt));
    const auto cut = last.begin() + (last.size() - size_t(maxPeers * 3 / 4));
    std::nth_element(last.begin(), cut, last.end());
    const Clock::Duration keepFrom = *cut;
    m_peers.removeIf([&](const auto &entry) {
        return std::max(entry.value().tokensAt, entry.value().penaltyAt) < keepFrom;
    });
}

bool PeerLedger::takeToken(const PeerKey &peer, Clock::Duration now)
{
    QMutexLocker lock(&m_mutex);
    return takeTokenLocked(peer, now);
}

bool PeerLedger::takeTokenLocked(const PeerKey &peer, Clock::Duration now)
{
    Peer &p = record(peer, now);
    // A penalized peer that is not trusted refills more slowly and holds
    // fewer tokens.
    const double slower = m_trusted.contains(peer) ? 1.0 : 1.0 + decayed(p, now);
    const double burst = std::max(1.0, double(m_limits.burst) / slower);
    const double perMs = m_limits.perSecond / slower / 1000.0;
    p.tokens = std::min(burst, p.tokens + double((now - p.tokensAt).count()) * perMs);
    p.tokensAt = now;
    if (p.tokens < 1)
        return false;
    p.tokens -= 1;
    return true;
}

bool PeerLedger::screen(const PeerKey &peer, Clock::Duration now)
{
    QMutexLocker lock(&m_mutex);
    if (!takeTokenLocked(peer, now))
        return false;
    // Each kind has its own share: strangers from many addresses do not use
    // up what the addresses of paired devices have.
    if (m_trusted.contains(peer))
        return m_trustedAdmissions.take(m_limits.admissionBurst, 2 * m_limits.admissionsPerSecond, now, 0);
    // A penalized address leaves half the share to the others: a device on
    // a new address finds room among strangers that keep coming back.
    const double keep = penaltyLocked(peer, now) < 0.5 ? 0 : m_limits.admissionBurst / 2.0;
    if (m_admissions.take(m_limits.admissionBurst, m_limits.admissionsPerSecond, now, keep))
        return true;
    penalizeLocked(peer, now);
    return false;
}

void PeerLedger::penalize(const PeerKey &peer, Clock::Duration now)
{
    QMutexLocker lock(&m_mutex);
    penalizeLocked(peer, now);
}

void PeerLedger::penalizeLocked(const PeerKey &peer, Clock::Duration now)
{
    Peer &p = record(peer, now);
    p.penalty = std::min(maxPenalty, decayed(p, now) + 1);
    p.penaltyAt = now;
}

double PeerLedger::penalty(const PeerKey &peer, Clock::Duration now) const
{
    QMutexLocker lock(&m_mutex);
    return penaltyLocked(peer, now);
}

double PeerLedger::penaltyLocked(const PeerKey &peer, Clock::Duration now) const
{
    const auto it = m_peers.constFind(peer);
    return it == m_peers.constEnd() ? 0 : decayed(*it, now);
}

int PeerLedger::places(const PeerKey &peer, Clock::Duration now) const
{
    QMutexLocker lock(&m_mutex);
    return placesLocked(peer, now);
}

int PeerLedger::placesLocked(const PeerKey &peer, Clock::Duration now) const
{
    if (m_trusted.contains(peer))
        return m_limits.places;
    return std::max(1, int(std::lround(double(m_limits.places) / (1.0 + penaltyLocked(peer, now)))));
}

bool PeerLedger::isTrusted(const PeerKey &peer) const
{
    QMutexLocker lock(&m_mutex);
    return m_trusted.contains(peer);
}

void PeerLedger::trust(const PeerKey &peer, const QString &deviceId, Clock::Duration now)
{
    QMutexLocker lock(&m_mutex);
    if (!m_trusted.contains(peer) && m_trusted.size() >= maxTrusted) {
        auto oldest = m_trusted.begin();
        for (auto it = m_trusted.begin(); it != m_trusted.end(); ++it)
            if (it->at < oldest->at)
                oldest = it;
        m_trusted.erase(oldest);
    }
    m_trusted.insert(peer, {deviceId, now});
}

void PeerLedger::forgetDevice(const QString &deviceId)
{
    QMutexLocker lock(&m_mutex);
    m_trusted.removeIf([&](const auto &entry) { return entry.value().deviceId == deviceId; });
}

void PeerLedger::forgetAllDevices()
{
    QMutexLocker lock(&m_mutex);
    m_trusted.clear();
}

void PeerLedger::clearPeers()
{
    QMutexLocker lock(&m_mutex);
    m_peers.clear();
    m_admissions = {};
    m_trustedAdmissions = {};
}

PeerLedger::Verdict PeerLedger::admit(const QList<HeldPlace> &held, const PeerKey &newcomer, qsizetype capacity,
                                      Clock::Duration now, QRandomGenerator &random) const
{
    QMutexLocker lock(&m_mutex);
    // A few dozen places at most: counted in a list kept on the stack.
    struct Count {
        PeerKey peer;
        int places = 0;
        int settled = 0;
    };
    QVarLengthArray<Count, 128> counts;
    const auto settled = [&](const HeldPlace &place) { return now - place.since >= m_limits.settling; };
    const auto countOf = [&](const PeerKey &peer) {
        for (const Count &count : counts)
            if (count.peer == peer)
                return count;
        return Count{peer};
    };
    for (const HeldPlace &place : held) {
        auto it = std::find_if(counts.begin(), counts.end(), [&](const Count &c) { return c.peer == place.peer; });
        if (it == counts.end()) {
            counts.append({place.peer});
            it = counts.end() - 1;
        }
        ++it->places;
        it->settled += settled(place) ? 1 : 0;
    }
    const auto placeOf = [&](const PeerKey &peer) {
        // One of the peer's places at random, of those settled if any are.
        const Count count = countOf(peer);
        const bool onlySettled = count.settled > 0;
        int nth = int(random.bounded(quint32(onlySettled ? count.settled : count.places)));
        for (qsizetype i = 0; i < held.size(); ++i)
            if (held[i].peer == peer && (!onlySettled || settled(held[i])) && nth-- == 0)
                return i;
        return qsizetype(-1);
    };

    const int newcomerHolds = countOf(newcomer).places;
    const int newcomerMay = placesLocked(newcomer, now);
    if (newcomerHolds >= newcomerMay)
        return {Verdict::Kind::displace, placeOf(newcomer)};
    if (held.size() < capacity)
        return {};

    // Every place is taken: the peer using the largest share of its places
    // gives one up.
    const bool newcomerTrusted = m_trusted.contains(newcomer);
    QVarLengthArray<PeerKey, 128> donors;
    double donorShare = -1;
    double donorPenalty = -1;
    constexpr double same = 1e-9;
    for (const Count &c : counts) {
        const PeerKey &peer = c.peer;
        const int reserved = !newcomerTrusted && m_trusted.contains(peer) ? m_limits.reservedPlaces : 0;
        if (c.places <= reserved)
            continue;
        const double share = double(c.places) / double(placesLocked(peer, now));
        const double penalized = penaltyLocked(peer, now);
        if (share > donorShare + same || (share > donorShare - same && penalized > donorPenalty + same)) {
            donors.clear();
            donors.append(peer);
            donorShare = share;
            donorPenalty = penalized;
        } else if (share > donorShare - same && penalized > donorPenalty - same) {
            donors.append(peer);
        }
    }
    if (donors.isEmpty())
        return {Verdict::Kind::refuse, -1};
    const double newcomerShare = double(newcomerHolds + 1) / double(newcomerMay);
    if (donorShare < newcomerShare - same)
        return {Verdict::Kind::refuse, -1};
    const PeerKey donor = donors.at(qsizetype(random.bounded(quint32(donors.size()))));
    return {Verdict::Kind::displace, placeOf(donor)};
}

} // namespace quelvar
