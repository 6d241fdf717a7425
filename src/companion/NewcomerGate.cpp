/*
 * Passes a newcomer through its peer's share first, then, under the gate's own lock, through its
 * class's share; a refusal there raises the peer's next weight and lets the rate grow.
 */
#include "companion/NewcomerGate.h"

#include <QMutexLocker>

namespace quelvar {

bool NewcomerGate::admit(const PeerKey &peer, Clock::Duration now)
{
    const bool trusted = m_trust.isTrusted(peer);
    if (!m_peers.admit(peer, trusted, now, m_random))
        return false;
    QMutexLocker lock(&m_mutex);
    const double rate = m_rate.rate(now, m_busy ? m_busy() : std::nullopt);
    if ((trusted ? m_trusted : m_strangers).admit(rate, now, m_random, m_peers.weight(peer, trusted, now)))
        return true;
    m_peers.turnedAway(peer, now);
    m_rate.turnedAway();
    return false;
}

void NewcomerGate::clear()
{
    // Only the class shares start again; the learnt rate and the peers' records stay.
    QMutexLocker lock(&m_mutex);
    m_strangers = {};
    m_trusted = {};
}

} // namespace quelvar
