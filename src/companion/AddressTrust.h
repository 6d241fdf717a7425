#pragma once

// Which peers the host trusts: those a paired device signed in from, as the
// registry records them with each device. Safe to use from any thread.
//
// What holds:
//  - An address is trusted while any paired device that signed in from it
//    is in the registry: revoking one device leaves the address to the
//    others, and trust outlives a restart with the registry that holds it.
//  - A device keeps its `maxAddresses` most recent addresses; one it signed
//    in from again moves to the front.
//  - Trust is read from the registry whole each time the registry changes;
//    nothing else adds or removes it.

#include "companion/PeerKey.h"
#include "protocol/Auth.h"

#include <QList>
#include <QMutex>
#include <QSet>

namespace quelvar {

class AddressTrust {
public:
    static constexpr qsizetype maxAddresses = 8;

    // The trusted peers, from the registry as it now stands.
    void adopt(const QList<protocol::PairedDevice> &registry);
    bool isTrusted(const PeerKey &peer) const;
    qsizetype size() const;

    // The device signed in from `peer`: its addresses with that one first.
    static void record(protocol::PairedDevice &device, const PeerKey &peer);

private:
    mutable QMutex m_mutex;
    QSet<PeerKey> m_trusted;
};

} // namespace quelvar
