/*
 * Keeps one record per peer under a single mutex. Penalties and refusals are stored with the time
 * they were set and decayed when read, so no timer is needed. admit(), turnedAway() and penalize()
 * make a missing record, while weight(), penalty() and places() only look it up and treat an
 * unknown peer as one without a past.
 */
#include "companion/PeerLedger.h"

#include <QMutexLocker>
#include <QRandomGenerator>

#include <algorithm>
#include <cmath>
#include <vector>

namespace quelvar {

// With the default half-life of 120 s, a penalty of 4 set 240 s ago reads as 1. A `now` before
// penaltyAt leaves it undiminished.
double PeerLedger::decayed(const Peer &peer, Clock::Duration now) const
{
    if (peer.penalty <= 0)
        return 0;
    const double halfLives = double((now - peer.penaltyAt).count()) / double(m_limits.penaltyHalfLife.count());
    return halfLives <= 0 ? peer.penalty : peer.penalty * std::exp2(-halfLives);
}

// The reference holds only until the hash next changes, so callers use it under the lock they
// already hold.
PeerLedger::Peer &PeerLedger::record(const PeerKey &peer, Clock::Duration now)
{
    auto it = m_peers.find(peer);
    if (it != m_peers.end())
        return *it;
    if (m_peers.size() >= maxPeers)
        forgetSome(now);
    return *m_peers.insert(peer, Peer{});
}

void PeerLedger::forgetSome(Clock::Duration now)
{
    const auto last = [](const Peer &p) { return std::max(p.newcomers.lastArrival(), p.penaltyAt); };
    // (Those turned away lately were heard from at their last arrival.)
    // Peers whose penalty has all but gone and that have not come for a
    // window are as good as new.
    m_peers.removeIf([&](const auto &entry) {
        const Peer &p = entry.value();
        return decayed(p, now) < 0.05 && now - last(p) > ArrivalShare::window;
    });
    if (m_peers.size() < maxPeers * 3 / 4)
        return;
    // Else those heard from least lately go, until a quarter is free.
    std::vector<Clock::Duration> times;
    times.reserve(size_t(m_peers.size()));
    for (const Peer &p : std::as_const(m_peers))
        times.push_back(last(p));
    // With 16384 records left, `cut` is at index 4096 and its time is the oldest one kept. The
    // size check above keeps the subtraction from going below zero.
    const auto cut = times.begin() + (times.size() - size_t(maxPeers * 3 / 4));
    std::nth_element(times.begin(), cut, times.end());
    const Clock::Duration keepFrom = *cut;
    m_peers.removeIf([&](const auto &entry) { return last(entry.value()) < keepFrom; });
}

bool PeerLedger::admit(const PeerKey &peer, bool trusted, Clock::Duration now, QRandomGenerator &random)
{
    QMutexLocker lock(&m_mutex);
    Peer &p = record(peer, now);
    // By default a penalty of 3 cuts a peer from 16 newcomers a second to 4.
    const double rate = trusted ? m_limits.trustedPerSecond : m_limits.perSecond / (1.0 + decayed(p, now));
    return p.newcomers.admit(rate, now, random);
}

void PeerLedger::turnedAway(const PeerKey &peer, Clock::Duration now)
{
    QMutexLocker lock(&m_mutex);
    // The lock was released since admit(), so the record may have been forgotten and is made again
    // if need be.
    Peer &p = record(peer, now);
    const double halfLives = double((now - p.turnedAwayAt).count()) / double(turnedAwayHalfLife.count());
    // The stored value is the exponent of the weight, capped at log2(8) = 3: three refusals in
    // quick succession give weights of about 2, 4 and 8.
    p.turnedAway = std::min(std::log2(maxWeight), p.turnedAway * std::exp2(-std::max(0.0, halfLives)) + 1);
    p.turnedAwayAt = now;
}

double PeerLedger::weight(const PeerKey &peer, bool trusted, Clock::Duration now) const
{
    QMutexLocker lock(&m_mutex);
    const auto it = m_peers.constFind(peer);
    if (it == m_peers.constEnd())
        return 1;
    const double halfLives = double((now - it->turnedAwayAt).count()) / double(turnedAwayHalfLife.count());
    // The exponent fades, not the weight itself: 3 becomes 1.5 after one half-life, so a weight of
    // 8 drops to about 2.8.
    const double tries = it->turnedAway > 0 ? std::exp2(it->turnedAway * std::exp2(-std::max(0.0, halfLives))) : 1;
    return std::min(maxWeight, tries) / (trusted ? 1.0 : 1.0 + decayed(*it, now));
}

void PeerLedger::penalize(const PeerKey &peer, Clock::Duration now)
{
    QMutexLocker lock(&m_mutex);
    Peer &p = record(peer, now);
    // The old penalty is decayed up to `now` before penaltyAt moves; otherwise the time already
    // served would be lost.
    p.penalty = std::min(maxPenalty, decayed(p, now) + 1);
    p.penaltyAt = now;
}

double PeerLedger::penalty(const PeerKey &peer, Clock::Duration now) const
{
    QMutexLocker lock(&m_mutex);
    return penaltyLocked(peer, now);
}

// Expects m_mutex to be held: places() calls it under its own lock, and locking this non-recursive
// mutex again would deadlock.
double PeerLedger::penaltyLocked(const PeerKey &peer, Clock::Duration now) const
{
    const auto it = m_peers.constFind(peer);
    return it == m_peers.constEnd() ? 0 : decayed(*it, now);
}

int PeerLedger::places(const PeerKey &peer, bool trusted, Clock::Duration now) const
{
    if (trusted)
        return m_limits.places;
    QMutexLocker lock(&m_mutex);
    // With 8 places, a penalty of 1 leaves 4; at the maximum of 1000 the quotient rounds to 0 and
    // the lower bound keeps one.
    return std::max(1, int(std::lround(double(m_limits.places) / (1.0 + penaltyLocked(peer, now)))));
}

void PeerLedger::clear()
{
    QMutexLocker lock(&m_mutex);
    m_peers.clear();
}

} // namespace quelvar
