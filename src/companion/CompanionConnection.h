#pragma once

// One accepted companion connection as the host keeps it, from the end of
// its WebSocket upgrade until it goes.
//
// What holds:
//  - A connection is in one of these states: waiting for its hello; between
//    the challenge and the auth (a candidate per secret the device could
//    hold); proved, waiting for its device's sign-in turn; authenticated
//    (`authed`, with `cipher`); or closing, after which it is only
//    forgotten.
//  - Its incoming stream is followed frame by frame ahead of the WebSocket
//    reader (IncomingStream): what arrives is counted against its budget
//    and decides whether a message is under way, before the reader takes
//    it. A stream that cannot be followed closes the connection.
//  - While a full state is sealed off the GUI thread the cipher is with
//    that work: frames for the device and messages from it wait, in order.

#include "companion/CountedSocket.h"
#include "companion/FrameBudget.h"
#include "companion/IncomingFrames.h"
#include "companion/PeerKey.h"
#include "companion/SendBacklog.h"
#include "core/Clock.h"
#include "protocol/Auth.h"
#include "protocol/Transport.h"

#include <QByteArray>
#include <QList>
#include <QPointer>
#include <QString>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

class QWebSocket;

namespace quelvar {

// A connection's incoming stream as the host follows it.
struct IncomingStream {
    IncomingFrames frames;
    // From the upgrade on, while every byte is seen before the reader takes
    // it.
    bool following = false;
    // Bytes of the stream taken from the system when last looked.
    qint64 taken = 0;
    // Messages the WebSocket delivered.
    quint64 delivered = 0;
    // Frames, and control frames, counted against the budget so far.
    quint64 framesCounted = 0;
    quint64 controlFramesCounted = 0;
    FrameBudget budget;
};

struct CompanionConnection {
    QWebSocket *connection = nullptr;
    // The TCP connection under it, and its peer as admission counts it.
    QPointer<CountedSocket> transport;
    PeerKey peer;
    bool authed = false;
    std::optional<QString> deviceId;
    protocol::DeviceCapability capability = protocol::DeviceCapability::full;
    std::unique_ptr<protocol::TransportCipher> cipher;
    // One candidate per secret the device could hold, between the challenge
    // and the auth; each cipher is made when the auth is tried with it, from
    // the hello's and the challenge's nonces.
    std::vector<std::pair<QString, std::unique_ptr<protocol::TransportCipher>>> pendingCiphers;
    QString clientNonce;
    QString serverNonce;
    // When its TCP connection was accepted, and when its handshake last
    // moved on, on the monotonic clock.
    Clock::Duration acceptedAt{0};
    Clock::Duration steppedAt{0};
    Clock::TimerId deadline = 0;
    std::shared_ptr<IncomingStream> incoming;
    // Since when a message has been arriving, and the check of its time.
    std::optional<Clock::Duration> messageStartedAt;
    Clock::TimerId messageCheck = 0;
    // Rejected or closed by the host; later messages are ignored.
    bool closing = false;
    // Closed for breaking a bound: its close frame is on its way, and what
    // the device still sends is thrown away unread.
    bool refused = false;
    // Its place went to a newcomer.
    bool givenUp = false;
    // Finds the client again after work off the GUI thread.
    quint64 serial = 0;

    // A device that proved its secret: the auth that goes on when its
    // device's turn comes and the GUI thread has time for it.
    struct SignIn {
        QString secret;
        std::unique_ptr<protocol::TransportCipher> cipher;
        std::optional<QString> deviceId;
        QString name;
        // Whether it holds one of its device's turns; the windows of the GUI
        // thread's time it waited once its turn had come.
        bool tookTurn = false;
        int windowsWaited = 0;
        Clock::TimerId turn = 0;
    };
    std::unique_ptr<SignIn> waitingTurn;

    // Full states: when the last one was taken, and a coalesced one that is
    // due.
    std::optional<Clock::Duration> lastFullStateAt;
    Clock::TimerId fullStateDue = 0;
    // While a full state is encoded and sealed: frames to send (plaintext)
    // and received messages wait here in order, and a full state asked for
    // meanwhile follows it. Held frames past their bound are dropped; a
    // full state then covers them, and until it is sent the session frames
    // for the connection go nowhere.
    bool sealing = false;
    bool fullStateWanted = false;
    // A full state asked for that waits until what was sent before it has
    // gone to the system, or until all connections together have room for
    // it; and the bytes of the one being made, counted before it is made.
    bool fullStateWaiting = false;
    // Where the last full state ends in what was handed to the socket.
    qint64 fullStateEnd = 0;
    qint64 reservedBytes = 0;
    // When the socket last handed bytes to the system.
    Clock::Duration wroteAt{0};
    QList<QByteArray> heldFrames;
    qint64 heldBytes = 0;
    bool staleUntilFullState = false;
    QList<QByteArray> heldMessages;
    // What the device left unread of what was sent to it.
    SendBacklog backlog;
};

} // namespace quelvar
