/*
 * Keeps the registry's peers as one set behind a mutex; record only edits the device it is given,
 * so a new address counts after the next adopt.
 */
#include "companion/AddressTrust.h"

#include <QMutexLocker>

namespace quelvar {

void AddressTrust::adopt(const QList<protocol::PairedDevice> &registry)
{
    QSet<PeerKey> trusted;
    for (const protocol::PairedDevice &device : registry)
        for (const QString &text : device.addresses)
            if (const auto peer = PeerKey::fromText(text))
                trusted.insert(*peer);
    // The set is built before locking, so lookups on other threads wait only for the move.
    QMutexLocker lock(&m_mutex);
    m_trusted = std::move(trusted);
}

bool AddressTrust::isTrusted(const PeerKey &peer) const
{
    QMutexLocker lock(&m_mutex);
    return m_trusted.contains(peer);
}

qsizetype AddressTrust::size() const
{
    QMutexLocker lock(&m_mutex);
    return m_trusted.size();
}

void AddressTrust::record(protocol::PairedDevice &device, const PeerKey &peer)
{
    const QString text = peer.text();
    // Removing first keeps a repeat address from appearing twice.
    device.addresses.removeAll(text);
    device.addresses.prepend(text);
    if (device.addresses.size() > maxAddresses)
        device.addresses.resize(maxAddresses);
}

} // namespace quelvar
