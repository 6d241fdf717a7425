#pragma once

// Which new TCP connections go on to the GUI thread, decided on the
// accepting thread before any object is made for them. Safe to use from any
// thread.
//
// What holds:
//  - A newcomer goes on when both its peer's share (PeerLedger) and its
//    class's share let it through; each share gives every newcomer of its
//    group the same chance, whatever the order they come in
//    (ArrivalShare): no number or timing of strangers makes a newcomer's
//    chance smaller than rate / arrivals of its group.
//  - There are two classes, each with its own share: the peers a paired
//    device signed in from (AddressTrust), and all others. Strangers from
//    any number of addresses take nothing of the first class's share.
//  - A newcomer turned away here costs its peer nothing.
//  - The rates bound what newcomers cost the GUI thread: each that goes on
//    costs it a WebSocket upgrade, and at most the few frames and the
//    handshake a connection that has not signed in may send.

#include "companion/AddressTrust.h"
#include "companion/ArrivalShare.h"
#include "companion/PeerLedger.h"

#include <QMutex>
#include <QRandomGenerator>

namespace quelvar {

class NewcomerGate {
public:
    struct Limits {
        // Newcomers a second let through from peers no paired device used,
        // and from those paired devices used.
        double perSecond = 128;
        double trustedPerSecond = 128;
    };

    NewcomerGate(Limits limits, PeerLedger &peers, const AddressTrust &trust)
        : m_limits(limits), m_peers(peers), m_trust(trust)
    {
    }

    bool admit(const PeerKey &peer, Clock::Duration now);
    // The shares start again (companion access switched off).
    void clear();

private:
    Limits m_limits;
    PeerLedger &m_peers;
    const AddressTrust &m_trust;
    QMutex m_mutex;
    ArrivalShare m_strangers;
    ArrivalShare m_trusted;
    QRandomGenerator m_random{QRandomGenerator::securelySeeded()};
};

} // namespace quelvar
