#pragma once

#include "companion/AddressTrust.h"
#include "companion/CompanionConnection.h"
#include "companion/CompanionHostOptions.h"
#include "companion/CompanionLimits.h"
#include "companion/NewcomerGate.h"
#include "companion/PeerLedger.h"
#include "companion/PlacePolicy.h"
#include "companion/SignInTurns.h"
#include "companion/WorkPace.h"
#include "companion/WorkWindow.h"
#include "core/Clock.h"
#include "platform/AwakeAssertion.h"
#include "protocol/Auth.h"
#include "protocol/Transport.h"
#include "protocol/Wire.h"
#include "state/AppModelPorts.h"

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QSettings;
class QTcpServer;
class QTcpSocket;
class QWebSocket;
class QWebSocketServer;

namespace quelvar {

class AdmissionServer;
class AppModel;
class ChatSession;
class TimelineEntry;

// The desktop side of companion access: the on/off and keep-awake switches,
// the pairing secret and the paired-device registry (kept in the credential
// store), a WebSocket listener whose connections go through the sealed
// handshake and then run device commands on the sessions, and the mirror
// that keeps authenticated devices current. GUI thread only, except the
// accepting thread's screen of newcomers (NewcomerGate).
//
// What holds:
//  - No stranger can hold the GUI thread: newcomers reach it at the rates
//    NewcomerGate lets through, every frame a connection sends is counted
//    before the WebSocket reader takes it (FrameBudget), and a connection
//    that has not authenticated holds a place (PlacePolicy) for a bounded
//    time.
//  - A paired device always gets its state: what it left unread is bounded,
//    never the frame it is taking (SendBacklog), and frames held while its
//    full state is sealed are bounded too, a second full state covering
//    what was dropped.
//  - The addresses paired devices signed in from are kept with them in the
//    registry and trusted while any of their devices is paired
//    (AddressTrust).
//
// Observation: isEnabled, keepAwake, token, devices, isListening,
// clientCount and listenError signal only real changes.
//
// Split by concern: CompanionHost.cpp (state, start and stop, listener,
// connections), CompanionHostAdmission.cpp (newcomers and their places),
// CompanionHostIncoming.cpp (each connection's incoming stream: budget and
// message deadlines), CompanionHostSending.cpp (frames out, backlogs),
// CompanionHostHandshake.cpp (hello, authentication and commands),
// CompanionHostSignIn.cpp (sign-in turns, authenticated places),
// CompanionHostMirror.cpp (session mapping, full state, change broadcast),
// CompanionHostDevices.cpp (pairing link, device management).
class CompanionHost final : public QObject, public CompanionService, public CompanionLimits {
    Q_OBJECT
public:
    static constexpr quint16 defaultPort = companionPort;
    // User defaults and credential accounts.
    static constexpr const char *enabledKey = "companionEnabled";
    static constexpr const char *keepAwakeKey = "companionKeepAwake";
    static constexpr const char *olderTokenKey = "companionToken";
    static constexpr const char *olderDevicesKey = "companionDevices";

    using Client = CompanionConnection;
    using Incoming = IncomingStream;

    using InterfaceAddress = CompanionInterfaceAddress;
    using Options = CompanionHostOptions;

    // A device message, decoded from its JSON text.
    struct Inbound {
        QString type;
        std::optional<qint64> v;
        std::optional<QString> device;
        std::optional<QString> deviceId;
        std::optional<QString> sessionID;
        std::optional<QString> text;
        std::optional<QString> approvalKey;
        std::optional<QString> decision;
        std::optional<QString> questionID;
        std::optional<QString> optionID;
        std::optional<QString> clientNonce;

        static std::optional<Inbound> decode(const QByteArray &json);
    };

    CompanionHost(AppModel &app, Options options);
    explicit CompanionHost(AppModel &app) : CompanionHost(app, Options{}) {}
    ~CompanionHost() override;

    CompanionHost(const CompanionHost &) = delete;
    CompanionHost &operator=(const CompanionHost &) = delete;

    // ---- switches (stored in the user defaults on every assignment)

    bool isEnabled() const override { return m_isEnabled; }
    // Stores the switch, then starts or stops.
    void setEnabled(bool enabled);
    bool keepAwake() const { return m_keepAwake; }
    void setKeepAwake(bool keepAwake);

    // ---- state

    // The pairing secret.
    const QString &token() const { return m_token; }
    const QList<protocol::PairedDevice> &devices() const { return m_devices; }
    bool isListening() const { return m_isListening; }
    qint64 clientCount() const override { return m_clientCount; }
    void observeClientCount(QObject *context, std::function<void()> observer) override
    {
        connect(this, &CompanionHost::clientCountChanged, context, std::move(observer));
    }
    // TCP connections whose WebSocket upgrade has not finished.
    int upgradingCount() const;
    // Why the listener could not open, until access is switched off.
    const std::optional<QString> &listenError() const { return m_listenError; }
    // The port the listener opens (0: any free one).
    quint16 listenPort() const { return m_options.port; }
    // The port the listener is bound to (0 when not listening).
    quint16 serverPort() const;
    // The connections, in the order they were accepted.
    const std::vector<std::unique_ptr<Client>> &connections() const { return m_connections; }

    // ---- life cycle

    // Loads the credentials off the GUI thread, then listens; nothing when
    // off, loading or listening already.
    void start() override;
    // Closes the listener and every connection; keep-awake goes off.
    void stop();

    // ---- pairing link and devices (CompanionHostDevices.cpp)

    // The IPv4 addresses offered to devices, "100." ones last.
    static QStringList candidateIPs();
    static QList<InterfaceAddress> systemInterfaces();
    static QStringList candidateIPs(const QList<InterfaceAddress> &interfaces);
    // "quelvar-pair:" + unpadded base64url of {v, name, token, endpoints}.
    QString pairCode() const;
    // Revoking, and lowering a device to view only, also make a new pairing
    // secret, so the device cannot pair again at once with the link it has
    // seen; paired devices keep their own tokens.
    void revokeDevice(const QString &deviceId);
    void revokeAllDevices();
    void setCapability(const QString &deviceId, protocol::DeviceCapability capability);
    // "New code": a fresh pairing secret, saved.
    void rotatePairingSecret();

    // The computer's name as devices see it: the reported host name, else
    // "Computer".
    static QString hostName();
    static QString hostName(const QString &reported);

    // ---- mirroring (CompanionHostMirror.cpp)

    // A session in its wire form; the transcript comes entry by entry.
    static protocol::WireSession wireSession(const ChatSession &session);
    static qint64 fingerprint(const ChatSession &session);
    static qint64 fingerprint(const protocol::WireEntry &entry);
    // Every session to one client: the values are taken now, encoded and
    // sealed off the GUI thread, and sent before anything sent to the
    // client after this call.
    void sendFullState(Client &client);
    // One pass of the broadcast loop.
    void broadcastChanges();

signals:
    void isEnabledChanged();
    void keepAwakeChanged();
    void tokenChanged();
    void devicesChanged();
    void isListeningChanged();
    void clientCountChanged();
    void listenErrorChanged();

private:
    struct Credentials {
        std::optional<QString> secret;
        std::optional<QString> registry;
    };

    template <typename T, typename U>
    bool store(T &field, U &&value, void (CompanionHost::*signal)())
    {
        if (field == value)
            return false;
        field = std::forward<U>(value);
        emit(this->*signal)();
        return true;
    }

    std::optional<QString> freshToken() const;
    QCoro::Task<> loadCredentials(quint64 generation, std::optional<QString> olderSecret,
                                  std::optional<QByteArray> olderRegistry);
    void adoptCredentials(Credentials loaded, const std::optional<QString> &olderSecret,
                          const std::optional<QByteArray> &olderRegistry);
    void adoptRegistry(const std::optional<QString> &stored, const std::optional<QByteArray> &olderRegistry);
    static std::optional<QByteArray> olderRegistry(QSettings &defaults);
    // The registry alone, at launch with access off.
    QCoro::Task<> readDevicesWhileOff(std::optional<QByteArray> olderRegistry);
    void startListener();

    // Admission (CompanionHostAdmission.cpp). A new TCP connection, by its
    // descriptor, once NewcomerGate let it through on the accepting thread:
    // refused with a close, or on to the WebSocket upgrade, taking an
    // unauthenticated connection's place when they are full.
    void admitDescriptor(qintptr descriptor, const QHostAddress &peer);
    // Files the process can still open, counted without listing them.
    long descriptorRoom();
    int ownDescriptors() const;
    // Forgets upgrades that finished or ended.
    void pruneUpgrading();
    // Ends upgrades past their deadline; then waits for the next one.
    void expireUpgrades();
    // An upgraded connection: it keeps its place, now waiting to
    // authenticate.
    void accept(QWebSocket *socket);
    // A place held by a connection that has not authenticated: an upgrade
    // (an index into m_upgrading) or a client.
    struct Place {
        HeldPlace held;
        qsizetype upgrade = -1;
        Client *client = nullptr;
    };
    QList<Place> unauthenticatedPlaces() const;
    PeerStanding standing(const PeerKey &peer, Clock::Duration now) const;
    void giveUp(const Place &place);
    // A connection whose place went to a newcomer costs its address, unless
    // it had no time to say anything.
    void penalizeGivenUp(const PeerKey &peer, Clock::Duration steppedAt);

    // Incoming streams (CompanionHostIncoming.cpp): followed ahead of the
    // WebSocket reader from the upgrade on; what arrives is counted against
    // the connection's budget and decides whether a message is under way.
    void startFollowing(Client &client);
    void followIncoming(QTcpSocket *transport);
    // Counts what came since the last look; false when the connection was
    // closed for it.
    bool countIncoming(Client &client, qint64 bytes);
    void messageProgress(Client &client, bool underWay);
    void checkMessage(QWebSocket *socket);
    // A whole message came.
    void messageDelivered(Client &client);

    // Sign-ins (CompanionHostSignIn.cpp).
    // A device that proved its secret: signed in now, or when its turn
    // comes within the time it has; closed without a word when it would
    // not come in time.
    void signIn(Client &client, QString secret, std::unique_ptr<protocol::TransportCipher> cipher,
                const std::optional<QString> &deviceId, const QString &name);
    void goOnWhenDue(Client &client, Clock::Duration due);
    void completeSignIn(Client &client, const QString &secret, std::unique_ptr<protocol::TransportCipher> cipher,
                        const std::optional<QString> &deviceId, const QString &name);
    // The GUI thread's working time so far, when known.
    std::optional<std::chrono::microseconds> guiWork() const;
    // Keeps a newly authenticated client's device and the authenticated
    // connections within their bounds; false when the client itself was
    // closed.
    bool makeAuthenticatedRoom(Client &client);
    // A device's connection that gives way: its stalled one, else its
    // oldest.
    Client *connectionToClose(const QString &deviceId, const Client *except) const;

    void drop(QWebSocket *socket);
    Client *clientFor(QWebSocket *socket) const;
    void refreshClientCount();
    void updateAwakeAssertion();
    // The registry to the credential store: at once, or soon, off the GUI
    // thread (the latest registry is what is written, whatever the order).
    enum class SaveMode { now, soon };
    void saveDevices(SaveMode mode = SaveMode::now);
    void savePairingSecret();

    // Sending (CompanionHostSending.cpp).
    // Sends bytes as one text message; false (and the connection closed)
    // when what its device left unread is over the bound. Over the bound of
    // all connections together, the sockets first hand the system what it
    // takes, then the connection whose device left the most untaken gives
    // up what it holds, or is closed.
    bool sendFrame(const QByteArray &bytes, Client &client);
    // What the device left unread, held frames included.
    qint64 unread(Client &client);
    // Frames of sessions (deltas, removals, full states) or replies to the
    // device (authOK, pong).
    enum class FrameKind { reply, session };
    // Seals and sends; closes the connection when it cannot. While a full
    // state is sealed, holds the frame, or drops it past the bound for a
    // second full state to cover.
    bool sendSealed(const QByteArray &plaintext, Client &client, FrameKind kind = FrameKind::reply);
    // Held frames go; the next full state covers them.
    void dropHeld(Client &client);
    // After large buffers went: their memory goes back to the system.
    void giveMemoryBack();
    // What all connections hold together: what waits in their sockets,
    // frames held while a full state is made, and the full states being
    // made.
    qint64 heldInAll() const;
    // Whether the last full state sent has not all gone to the system.
    static bool fullStateUnsent(const Client &client);
    // Whether the connection's device stopped reading: the system holds
    // bytes for it that it has not taken (in the socket's own buffer or
    // unsent in the kernel's), and the socket has handed it nothing for
    // stalledAfter. What the host holds back itself never counts.
    bool stalled(const Client &client) const;
    // Until `needed` more bytes fit within the bound of all connections:
    // the sockets first hand the system what it takes, then the stalled
    // connection (never `except`) whose device left the most untaken gives
    // up what it holds, or is closed. False when they still do not fit.
    bool makeRoom(qint64 needed, const Client *except);
    // The socket handed bytes to the system; a full state that waited for
    // it may go.
    void wrote(quint64 serial);
    // sendWaitingFullStates() with the next turn of the event loop, once
    // however often it is asked for meanwhile.
    void retryWaitingFullStates();
    // Full states that waited for their connection to drain, or for room.
    void sendWaitingFullStates();
    // Plaintext authFail, then a normal close.
    void reject(Client &client);
    // Closes without a message: a closing handshake, at once, or (refuse)
    // a close frame saying the device broke a bound (`reason`) after what
    // was sent before it, reading nothing more.
    enum class CloseMode { close, abort, refuse };
    void closeConnection(Client &client, CloseMode mode = CloseMode::close, const QString &reason = {});
    void closeForBound(Client &client, const QString &reason);

    // Handshake and commands (CompanionHostHandshake.cpp).
    void handle(const QByteArray &message, QWebSocket *socket);
    void handleHello(const QByteArray &message, Client &client);
    void handleAuth(const QByteArray &message, Client &client);
    void handleCommand(const QByteArray &message, Client &client);
    void dispatch(const Inbound &in, Client &client);
    QCoro::Task<> deleteForDevice(std::shared_ptr<ChatSession> session);

    // Mirroring (CompanionHostMirror.cpp).
    void sendSessions(const QList<protocol::WireSession> &sessions, const QStringList &removed,
                      const std::vector<Client *> &clients);
    // Records what a session looks like on the wire now (`wire`), the base
    // of the deltas that follow.
    void seedSession(ChatSession &session, const protocol::WireSession &wire);
    // A sync: a full state now, or one at the end of the current period.
    void requestFullState(Client &client);
    // Which sessions a full state shows, at which of their changes.
    struct SessionStamp {
        QUuid id;
        const ChatSession *session = nullptr;
        quint64 changes = 0;
        bool operator==(const SessionStamp &) const = default;
    };
    QList<SessionStamp> sessionStamps() const;
    // Maps the sessions at the pace of bulk work on the GUI thread, encodes
    // them off it, once for every connection that asks meanwhile, and keeps
    // the encoding; then seals it for each of them.
    QCoro::Task<> encodeFullState(QList<SessionStamp> stamps, quint64 firstSerial);
    // Seals the encoded sessions off the GUI thread and sends them.
    QCoro::Task<> sealFullState(Client &client, QByteArray encoded);
    // The sealed size of a full state of `encoded` bytes.
    static qint64 sealedSize(qint64 encoded);
    // After a full state went out: the frames and messages held meanwhile.
    void releaseHeld(Client &client);
    Client *clientWithSerial(quint64 serial) const;
    void startBroadcasting();
    void stopBroadcasting();
    std::vector<Client *> authenticatedClients() const;

    QPointer<AppModel> m_app;
    Options m_options;
    // Takes the TCP connections, on a thread of its own; the WebSocket
    // server only upgrades them.
    std::unique_ptr<AdmissionServer> m_acceptor;
    QWebSocketServer *m_listener = nullptr;
    struct Upgrading {
        QPointer<CountedSocket> socket;
        QHostAddress peer;
        quint16 peerPort = 0;
        PeerKey key;
        Clock::Duration acceptedAt{0};
        std::shared_ptr<Incoming> incoming;
    };
    // Oldest first.
    QList<Upgrading> m_upgrading;
    ClockTimer *m_upgradeTimer = nullptr;
    // Trust, newcomers' shares, penalties and places by address.
    AddressTrust m_trust;
    PeerLedger m_peers;
    NewcomerGate m_gate;
    PlacePolicy m_places{reservedPlacesPerDeviceAddress};
    // Sign-ins, the GUI thread's time for them, and when each device last
    // had a full state.
    SignInTurns m_signIns{signInBurst, signInPeriod};
    WorkWindow m_workWindow{signInWorkPerWindow};
    // Mapping full states and handing large frames to the system, shared
    // with the connections' sockets.
    std::shared_ptr<WorkPace> m_bulkPace;
    QHash<QString, Clock::Duration> m_deviceFullStates;
    // The encoded full state while the sessions are as they were.
    struct FullStateCache {
        QList<SessionStamp> stamps;
        QByteArray encoded;
    };
    std::optional<FullStateCache> m_fullState;
    // The encoding under way, and the connections that wait for it.
    struct FullStateEncoding {
        QList<SessionStamp> stamps;
        std::vector<quint64> waiting;
        // While it seeds the deltas' base.
        bool seeding = false;
    };
    std::shared_ptr<FullStateEncoding> m_encoding;
    // The size of the last encoding made, for what the next one will hold.
    qint64 m_lastEncodedSize = 0;
    // While the first full state maps the sessions, it seeds the deltas'
    // base: no broadcast pass runs.
    bool m_seeding = false;
    bool m_givingMemoryBack = false;
    bool m_memoryBackAgain = false;
    bool m_retryingWaiting = false;
    // The registry's latest text, shared with the writes off the GUI thread.
    struct RegistryWrites {
        QMutex writing; // held through each write, so writes land in order
        QMutex latest;  // guards `text` and `queued`
        QString text;
        bool queued = false;
    };
    std::shared_ptr<RegistryWrites> m_registryWrites = std::make_shared<RegistryWrites>();
    // Files the rest of the process holds, listed now and then.
    long m_otherDescriptors = -1;
    std::optional<Clock::Duration> m_otherDescriptorsAt;
    std::vector<std::unique_ptr<Client>> m_connections;
    quint64 m_lastSerial = 0;

    // Change tracking, by session id.
    QHash<QUuid, QByteArray> m_lastMeta;
    QHash<QUuid, QHash<QString, qint64>> m_lastEntryFPs;
    QHash<QUuid, qint64> m_lastSessionFP;
    // The session's change count when its fingerprint was last taken, with
    // the session object it came from (a count belongs to one object).
    struct SessionCount {
        const ChatSession *session = nullptr;
        quint64 count = 0;
        bool operator==(const SessionCount &) const = default;
    };
    QHash<QUuid, SessionCount> m_lastCount;
    QHash<QUuid, qint64> m_sessionRev;
    ClockTimer *m_broadcastTimer = nullptr;

    QString m_token;
    QList<protocol::PairedDevice> m_devices;
    bool m_isListening = false;
    qint64 m_clientCount = 0;
    std::optional<QString> m_listenError;
    bool m_startRequested = false;
    bool m_isEnabled = false;
    bool m_keepAwake = false;
    bool m_awakeHeld = false;
    // Start generations: a load that finishes after a stop and a new start
    // only adopts what it read.
    quint64 m_startGeneration = 0;
};

} // namespace quelvar
