#include "companion/NewcomerGate.h"

#include <QMutexLocker>

namespace quelvar {

bool NewcomerGate::admit(const PeerKey &peer, Clock::Duration now)
{
    const bool trusted = m_trust.isTrusted(peer);
    QMutexLocker lock(&m_mutex);
    // One draw, with the less of the two chances; the newcomer counts as an
    // arrival of its peer and of its class either way.
    ArrivalShare &share = trusted ? m_trusted : m_strangers;
    const double byClass = share.chance(trusted ? m_limits.trustedPerSecond : m_limits.perSecond, now);
    const bool admitted = m_peers.admit(peer, trusted, now, m_random, byClass);
    share.count(now, admitted);
    return admitted;
}

void NewcomerGate::clear()
{
    QMutexLocker lock(&m_mutex);
    m_strangers = {};
    m_trusted = {};
}

} // namespace quelvar
