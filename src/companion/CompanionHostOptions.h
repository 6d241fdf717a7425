#pragma once

// How the companion host is set up: where it listens, where it reads its
// credentials and randomness, and the bounds a deployment may set for it.
//
// What holds:
//  - Every field has the value the application runs with by default; tests
//    and benches change a few (a free port, a still clock's unbounded
//    newcomers, a GUI thread whose time is not read).

#include "core/Clock.h"
#include "platform/AwakeAssertion.h"

#include <QHostAddress>
#include <QList>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace quelvar {

// The port the companion protocol names.
inline constexpr quint16 companionPort = 47787;

// One network interface's address as the pairing link considers it.
struct CompanionInterfaceAddress {
    bool isUp = false;
    bool isLoopback = false;
    bool isIPv4 = false;
    QString address;
};

struct CompanionHostOptions {
    // The listening port (0: any free one) and address.
    quint16 port = companionPort;
    QHostAddress address = QHostAddress::Any;
    // Reads one credential account off the GUI thread (the credential
    // store by default).
    std::function<std::optional<QString>(const QString &account)> readCredential;
    // The secure random token source (protocol::randomToken by default).
    std::function<std::optional<QString>()> randomToken;
    // Holds the computer awake while keep-awake is on (nothing by
    // default).
    std::shared_ptr<AwakeAssertion> awake;
    // The machine's interface addresses (QNetworkInterface by default).
    std::function<QList<CompanionInterfaceAddress>()> interfaces;
    // A connection whose device left more than this unread (behind the
    // frame it is taking) is closed.
    qint64 maxBacklogBytes = 16 * 1024 * 1024;
    // All connections together, what waits (the frames devices are
    // taking included): beyond this, the one whose device left the
    // most untaken is closed.
    qint64 maxTotalBacklogBytes = 64 * 1024 * 1024;
    // New connections let through a second (NewcomerGate) from the
    // addresses no paired device signed in from, and as many from
    // those paired devices did: at first, and then between the least
    // and the most as the GUI thread's work allows (NewcomerRate).
    // Each that goes on costs the GUI thread a WebSocket upgrade and a
    // handshake.
    double newcomersPerSecond = 64;
    double newcomersPerSecondAtLeast = 16;
    double newcomersPerSecondAtMost = 1024;
    // Of one address (before its penalty), and of one a paired device
    // signed in from.
    double newcomersPerSecondPerAddress = 16;
    double trustedNewcomersPerSecondPerAddress = 64;
    // The GUI thread's working time so far, read from any thread (that
    // of the thread that makes the host, by default); a function that
    // gives none leaves the newcomers' rate where it starts and
    // sign-ins unpaced.
    std::function<std::optional<std::chrono::microseconds>()> guiThreadWork;
};

} // namespace quelvar
