#pragma once

// The bounds the companion host sets on what devices and strangers may cost
// it. docs/companion-protocol.md lists them for device makers.
//
// What holds:
//  - A connection that has not authenticated costs the GUI thread its
//    upgrade, at most `preAuthFrames` frames and one handshake, and holds a
//    place for at most `authDeadline`; the newcomers let through a second
//    (NewcomerGate) times that is what strangers can cost it.
//  - A paired device always finds a place once it has proved its secret: a
//    sign-in beyond its rate waits its turn, and with every authenticated
//    place taken another device's extra connection gives way.
//  - Every frame counts (FrameBudget), and a message under way has its time
//    from its own payload, never from headers or control frames.

#include "core/Clock.h"

#include <QtGlobal>

#include <chrono>

namespace quelvar {

struct CompanionLimits {
    // From the TCP connection to the sealed auth, WebSocket upgrade
    // included.
    static constexpr Clock::Duration authDeadline{10000};
    // Between the challenge and the sealed auth: one round trip.
    static constexpr Clock::Duration challengeDeadline{3000};

    // Connections that have not authenticated, unfinished upgrades
    // included: in all, and per address (an IPv6 /64 counts as one) before
    // penalties (PlacePolicy, PeerLedger).
    static constexpr int maxUnauthenticated = 64;
    static constexpr int maxUnauthenticatedPerAddress = 8;
    // Of an address a paired device signed in from, so many places that a
    // newcomer from an address no device used cannot take.
    static constexpr int reservedPlacesPerDeviceAddress = 4;
    // A connection given a place that ends without authenticating costs its
    // address a penalty that halves in this time.
    static constexpr Clock::Duration penaltyHalfLife{120000};
    // A connection replaced this soon after its handshake last moved on
    // costs its address nothing.
    static constexpr Clock::Duration settling{250};
    // Open files kept free for the rest of the application: when fewer
    // would be left, a newcomer takes an unauthenticated connection's place
    // or is closed at once.
    static constexpr long descriptorHeadroom = 64;

    // Authenticated connections: per device (its stalled one, else its
    // oldest, gives way) and in all.
    static constexpr int maxConnectionsPerDevice = 4;
    static constexpr int maxAuthenticated = 64;
    // Sign-ins of one paired device: so many at once, then one every
    // `signInPeriod`; one beyond them waits its turn within `authDeadline`.
    static constexpr int signInBurst = 8;
    static constexpr Clock::Duration signInPeriod{5000};
    // Sign-ins go while the GUI thread has worked less than this in its
    // current 100 ms (of real time); the others wait for the next 100 ms,
    // so many windows at most.
    static constexpr std::chrono::microseconds signInWorkPerWindow{10000};
    static constexpr int maxSignInWindowsWaited = 10;
    // Paired devices the registry keeps: the pairing secret pairs no more.
    static constexpr int maxPairedDevices = 32;

    // What a connection may send (FrameBudget): before signing in, in all;
    // after, a burst and then a rate. Frames are control frames; every
    // frame costs its bytes and `frameCharge` more. The burst holds four
    // of the largest messages, or a message of the largest size cut into
    // a thousand fragments twice over.
    static constexpr qint64 preAuthFrames = 8;
    static constexpr qint64 preAuthStreamBytes = 160 * 1024;
    static constexpr int frameBurst = 64;
    static constexpr int framesPerSecond = 16;
    static constexpr qint64 byteBurst = 4 * 1024 * 1024 + 64 * 1024;
    static constexpr qint64 bytesPerSecond = 256 * 1024;
    static constexpr qint64 frameCharge = 1024;
    // A connection closed for breaking a bound has its close frame sent and
    // goes when the device closes, or after this time.
    static constexpr Clock::Duration refusalLinger{2000};
    // A message that has begun arriving (any frame of it, its fragments and
    // the control frames between them) must be complete within this time
    // and one more second for every `frameBytesPerSecond` of its payload.
    static constexpr Clock::Duration frameDeadline{3000};
    static constexpr qint64 frameBytesPerSecond = 16 * 1024;
    static constexpr quint64 preAuthMessageLimit = 64 * 1024;
    static constexpr quint64 messageLimit = 1024 * 1024;
    // A frame's header at its longest (a 64-bit length and a mask).
    static constexpr qint64 maxFrameHeader = 14;
    // Keys, elements and nestings a device message may hold (the largest
    // command has a dozen keys): a message with more is refused unparsed.
    static constexpr int maxMessageStructure = 256;
    static constexpr int maxNonceLength = 256;
    static constexpr int maxDeviceIdLength = 256;
    static constexpr int maxDeviceNameLength = 64;
    static constexpr int maxDeviceNameBytes = 256;
    // Prompts a device may leave queued on one session.
    static constexpr int maxQueuedPrompts = 32;

    // A stored pairing secret shorter than this is replaced.
    static constexpr int minPairingSecretLength = 32;
    // The broadcast period.
    static constexpr Clock::Duration broadcastPeriod{350};
    // At most one full state per connection, and per device, in this time;
    // syncs and sign-ins in between are answered by one at its end.
    static constexpr Clock::Duration fullStatePeriod{1000};
    // Received messages held while a full state is sealed or a sign-in
    // waits its turn; a device that sends more meanwhile is closed.
    static constexpr int maxHeldMessages = 256;
    // The share of the GUI thread's time below which mapping full states
    // and handing large frames to the system go on, all connections
    // together, and the most of it taken at one go.
    static constexpr double bulkWorkShare = 0.125;
    static constexpr std::chrono::microseconds bulkWorkHeld{2000};
    // A connection whose socket has handed nothing to the system for this
    // long while the system holds bytes its device has not taken: its
    // device is not reading, and it gives way when all connections together
    // are over their bound.
    static constexpr Clock::Duration stalledAfter{2000};
    // Frames held for a connection while its full state is sealed: beyond
    // this many, or beyond its backlog bound, they are dropped and a second
    // full state covers them.
    static constexpr int maxHeldFrames = 256;
};

} // namespace quelvar
