#pragma once

// Which new TCP connections go on to the GUI thread, decided on the
// accepting thread before any object is made for them. Safe to use from any
// thread.
//
// What holds:
//  - A newcomer goes on when its peer's share (PeerLedger) and then its
//    class's share let it through; neither depends on the order newcomers
//    come in (ArrivalShare): no number or timing of strangers makes a
//    newcomer's chance smaller than rate / arrivals of its class, counting
//    of each peer only what its own share lets through.
//  - In its class's share a newcomer weighs more when its peer's newcomers
//    were turned away lately, and less when its peer is penalized
//    (PeerLedger::weight): a device trying again gains chance against
//    strangers that come once from ever new addresses or keep wasting
//    places.
//  - There are two classes, each with its own share: the peers a paired
//    device signed in from (AddressTrust), and all others. Strangers from
//    any number of addresses take nothing of the first class's share.
//  - A newcomer turned away here costs its peer nothing.
//  - The classes' rate is what the GUI thread can take (NewcomerRate): each
//    newcomer that goes on costs it a WebSocket upgrade, and at most the
//    few frames and the handshake a connection that has not signed in may
//    send.

#include "companion/AddressTrust.h"
#include "companion/ArrivalShare.h"
#include "companion/NewcomerRate.h"
#include "companion/PeerLedger.h"

#include <QMutex>
#include <QRandomGenerator>

#include <functional>

namespace quelvar {

class NewcomerGate {
public:
    // The GUI thread's working time so far, read on the accepting thread.
    using Busy = std::function<std::optional<std::chrono::microseconds>()>;

    // Each class's share of newcomers a second follows `rate`. Which
    // newcomers a share lets through is drawn from `random`: a seeded one
    // makes the draws repeatable.
    NewcomerGate(NewcomerRate::Limits rate, Busy busy, PeerLedger &peers, const AddressTrust &trust,
                 QRandomGenerator random = QRandomGenerator::securelySeeded())
        : m_rate(rate), m_busy(std::move(busy)), m_peers(peers), m_trust(trust), m_random(random)
    {
    }

    bool admit(const PeerKey &peer, Clock::Duration now);
    // The shares start again (companion access switched off).
    void clear();

private:
    NewcomerRate m_rate;
    Busy m_busy;
    PeerLedger &m_peers;
    const AddressTrust &m_trust;
    QMutex m_mutex;
    ArrivalShare m_strangers;
    ArrivalShare m_trusted;
    QRandomGenerator m_random;
};

} // namespace quelvar
