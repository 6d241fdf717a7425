#pragma once

#include "companion/IncomingFrames.h"
#include "companion/PeerKey.h"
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
#include <QRandomGenerator>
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
// that keeps authenticated devices current. GUI thread only.
//
// Observation: isEnabled, keepAwake, token, devices, isListening,
// clientCount and listenError signal only real changes.
//
// Split by concern: CompanionHost.cpp (state, start and stop, listener,
// connections), CompanionHostHandshake.cpp (hello, authentication and
// commands), CompanionHostMirror.cpp (session mapping, full state, change
// broadcast), CompanionHostDevices.cpp (pairing link, device management).
class CompanionHost final : public QObject, public CompanionService {
    Q_OBJECT
public:
    static constexpr quint16 defaultPort = 47787;
    // User defaults and credential accounts.
    static constexpr const char *enabledKey = "companionEnabled";
    static constexpr const char *keepAwakeKey = "companionKeepAwake";
    static constexpr const char *olderTokenKey = "companionToken";
    static constexpr const char *olderDevicesKey = "companionDevices";

    // Bounds the host sets on connections.
    static constexpr Clock::Duration authDeadline{10000};
    // Connections that have not authenticated, unfinished WebSocket upgrades
    // included: in all, and per address (an IPv6 /64 counts as one) before
    // penalties. When they are full a newcomer takes the place of one of
    // them, chosen at random from the address using the largest share of
    // its places (PeerLedger::admit).
    static constexpr int maxUnauthenticated = 64;
    static constexpr int maxUnauthenticatedPerAddress = 8;
    // Of an address a paired device authenticated from, so many places that
    // a newcomer from an address no device used cannot take.
    static constexpr int reservedPlacesPerDeviceAddress = 4;
    // A connection that ends without authenticating costs its address: its
    // places shrink and its accept rate slows, by a penalty that halves in
    // this time.
    static constexpr Clock::Duration penaltyHalfLife{120000};
    // Between the challenge and the sealed auth: one round trip.
    static constexpr Clock::Duration challengeDeadline{3000};
    // Authenticated connections: per device (its stalled one, else its
    // oldest, gives way) and in all. A paired device always finds a place:
    // when all are taken, another device's extra connection gives way.
    static constexpr int maxConnectionsPerDevice = 4;
    static constexpr int maxAuthenticated = 64;
    // A message that has begun arriving (any frame of it, its fragments and
    // the control frames between them) must be complete within this time
    // and one more second for every `frameBytesPerSecond` of it received.
    static constexpr Clock::Duration frameDeadline{3000};
    static constexpr qint64 frameBytesPerSecond = 16 * 1024;
    // Paired devices the registry keeps: the pairing secret pairs no more.
    static constexpr int maxPairedDevices = 32;
    // Sign-ins of one paired device: so many at once, then one every
    // `signInPeriod`; a sign-in beyond them is closed without a message.
    static constexpr int signInBurst = 8;
    static constexpr Clock::Duration signInPeriod{5000};
    // Prompts a device may leave queued on one session.
    static constexpr int maxQueuedPrompts = 32;
    // Open files kept free for the rest of the application: when fewer
    // would be left, a newcomer takes an unauthenticated connection's place
    // or is closed at once.
    static constexpr long descriptorHeadroom = 64;
    static constexpr quint64 preAuthMessageLimit = 64 * 1024;
    static constexpr quint64 messageLimit = 1024 * 1024;
    static constexpr int maxNonceLength = 256;
    // Keys, elements and nestings a device message may hold (the largest
    // command has a dozen keys): a message with more is refused unparsed.
    static constexpr int maxMessageStructure = 256;
    static constexpr int maxDeviceIdLength = 256;
    static constexpr int maxDeviceNameLength = 64;
    static constexpr int maxDeviceNameBytes = 256;
    // A stored pairing secret shorter than this is replaced.
    static constexpr int minPairingSecretLength = 32;
    // The broadcast period.
    static constexpr Clock::Duration broadcastPeriod{350};
    // At most one full state per connection, and per device, in this time;
    // syncs and sign-ins in between are answered by one at its end.
    static constexpr Clock::Duration fullStatePeriod{1000};
    // Received messages held while a full state is sealed; a device that
    // sends more meanwhile is closed.
    static constexpr int maxHeldMessages = 256;

    // One network interface's address as the pairing link considers it.
    struct InterfaceAddress {
        bool isUp = false;
        bool isLoopback = false;
        bool isIPv4 = false;
        QString address;
    };

    struct Options {
        // The listening port (0: any free one) and address.
        quint16 port = defaultPort;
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
        std::function<QList<InterfaceAddress>()> interfaces;
        // A connection with more than this waiting to be sent is closed.
        qint64 maxBacklogBytes = 16 * 1024 * 1024;
        // All connections together: beyond this, the one with the most
        // waiting is closed.
        qint64 maxTotalBacklogBytes = 64 * 1024 * 1024;
        // New connections one address may open: a burst, then so many a
        // second; beyond that they are refused at once.
        int acceptBurstPerAddress = 32;
        double acceptsPerSecondPerAddress = 16;
        // New connections, all addresses together: a burst, then so many a
        // second from addresses no paired device used (a penalized address
        // leaving half the burst to the others), and twice as many from the
        // addresses paired devices used; beyond them they are refused at
        // once. Each costs the GUI thread a WebSocket upgrade and a
        // handshake.
        int admissionBurst = 4;
        double admissionsPerSecond = 16;
    };

    // A connection's incoming stream as the host follows it, frame by frame,
    // ahead of the WebSocket reader.
    struct Incoming {
        IncomingFrames frames;
        // From the upgrade on, while every byte is seen before the reader
        // takes it; off where the system cannot tell.
        bool following = false;
        // Bytes of the stream taken from the system when last looked.
        qint64 taken = 0;
        // Messages the WebSocket delivered.
        quint64 delivered = 0;
    };

    // One accepted connection.
    struct Client {
        QWebSocket *connection = nullptr;
        // The TCP connection under it, and its peer as admission counts it.
        QPointer<QTcpSocket> transport;
        PeerKey peer;
        bool authed = false;
        std::optional<QString> deviceId;
        protocol::DeviceCapability capability = protocol::DeviceCapability::full;
        std::unique_ptr<protocol::TransportCipher> cipher;
        // One candidate per secret the device could hold, between the
        // challenge and the auth; each cipher is made when the auth is
        // tried with it, from the hello's and the challenge's nonces.
        std::vector<std::pair<QString, std::unique_ptr<protocol::TransportCipher>>> pendingCiphers;
        QString clientNonce;
        QString serverNonce;
        // When its TCP connection was accepted, on the monotonic clock.
        Clock::Duration acceptedAt{0};
        Clock::TimerId deadline = 0;
        std::shared_ptr<Incoming> incoming;
        // Since when a message has been arriving, and the check of its time.
        std::optional<Clock::Duration> messageStartedAt;
        Clock::TimerId messageCheck = 0;
        // Rejected or closed by the host; later messages are ignored.
        bool closing = false;
        // Finds the client again after work off the GUI thread.
        quint64 serial = 0;
        // Full states: when the last one was taken, and a coalesced one
        // that is due.
        std::optional<Clock::Duration> lastFullStateAt;
        Clock::TimerId fullStateDue = 0;
        // While a full state is encoded and sealed off the GUI thread the
        // cipher is with it: frames to send (plaintext) and received
        // messages wait here in order, and a full state asked for meanwhile
        // follows it.
        bool sealing = false;
        bool fullStateWanted = false;
        QList<QByteArray> heldFrames;
        QList<QByteArray> heldMessages;
    };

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
    // descriptor, once its address passed the accepting thread's screen:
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
    void giveUp(const Place &place);
    // Keeps a newly authenticated client's device and the authenticated
    // connections within their bounds; false when the client itself was
    // closed.
    bool makeAuthenticatedRoom(Client &client);
    // Whether the device may sign in now (takes one of its sign-ins).
    bool takeSignIn(const QString &deviceId);
    // The incoming stream: followed ahead of the WebSocket reader from the
    // upgrade on; what arrived decides whether a message is under way.
    void startFollowing(Client &client);
    void followIncoming(QTcpSocket *transport);
    // Where the stream cannot be followed: what the reader left unread.
    void noteUnreadBytes(Client &client);
    void messageProgress(Client &client, bool underWay);
    void checkMessage(QWebSocket *socket);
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
    // Sends bytes as one text message; false (and the connection closed)
    // when its backlog is over the bound. Over the bound of all backlogs
    // together, the sockets first hand the kernel what it takes, then the
    // connection whose device left the most untaken is closed.
    bool sendFrame(const QByteArray &bytes, Client &client);
    // After large buffers went: their memory goes back to the system.
    void giveMemoryBack();
    // Seals and sends; closes the connection when it cannot.
    bool sendSealed(const QByteArray &plaintext, Client &client);
    // Plaintext authFail, then a normal close.
    void reject(Client &client);
    // Closes without a message: a closing handshake, or at once.
    enum class CloseMode { close, abort };
    void closeConnection(Client &client, CloseMode mode = CloseMode::close);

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
    // Records what each session looks like on the wire now, the base of
    // the deltas that follow; returns the sessions so mapped, in order.
    QList<protocol::WireSession> seedDeltaTracking();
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
    // Encodes the sessions (or takes their encoding) and seals it off the
    // GUI thread; an encoding made from sessions stamped `stamps` is kept.
    QCoro::Task<> sealFullState(Client &client, QList<protocol::WireSession> sessions,
                                std::optional<QByteArray> encoded, QList<SessionStamp> stamps = {});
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
        QPointer<QTcpSocket> socket;
        QHostAddress peer;
        quint16 peerPort = 0;
        PeerKey key;
        Clock::Duration acceptedAt{0};
        std::shared_ptr<Incoming> incoming;
    };
    // Oldest first.
    QList<Upgrading> m_upgrading;
    ClockTimer *m_upgradeTimer = nullptr;
    // Accept rates, penalties and trust by address.
    PeerLedger m_peers;
    QRandomGenerator m_random{QRandomGenerator::securelySeeded()};
    // Sign-ins and full states by device.
    struct DeviceAllowance {
        double signIns = signInBurst;
        Clock::Duration signInsAt{0};
        std::optional<Clock::Duration> lastFullStateAt;
    };
    QHash<QString, DeviceAllowance> m_deviceAllowances;
    // The encoded full state while the sessions are as they were.
    struct FullStateCache {
        QList<SessionStamp> stamps;
        QByteArray encoded;
    };
    std::optional<FullStateCache> m_fullState;
    bool m_givingMemoryBack = false;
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
    qint64 m_otherDescriptorsAtMs = 0;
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
