/*
 * Switches companion access on and off and owns what that opens: the pairing secret, the device
 * registry, the listener and the list of connections. Switching on runs from setEnabled() through
 * start() to loadCredentials(), which reads the credential store off the GUI thread, adopts what
 * it read and then calls startListener(). stop() undoes this in an order that matters: the
 * accepting side goes first, then the upgrades, then the clients. m_startRequested and
 * m_startGeneration tie the two together, so that a load finishing late cannot open a listener
 * nobody wants any more. Observed fields change through store(), which signals real changes alone.
 */
#include "companion/CompanionHost.h"

#include "companion/AdmissionServer.h"
#include "companion/ThreadTime.h"
#include "core/BlockingWork.h"
#include "platform/FreeMemory.h"
#include "platform/SocketCounters.h"
#include "services/Diagnostics.h"
#include "services/Keychain.h"
#include "state/AppModel.h"

#include <QSysInfo>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

namespace quelvar {

using namespace protocol;

namespace {

PeerLedger::Limits peerLimits(const CompanionHost::Options &options)
{
    PeerLedger::Limits limits;
    limits.perSecond = options.newcomersPerSecondPerAddress;
    limits.trustedPerSecond = options.trustedNewcomersPerSecondPerAddress;
    limits.places = CompanionHost::maxUnauthenticatedPerAddress;
    limits.penaltyHalfLife = CompanionHost::penaltyHalfLife;
    return limits;
}

// The thread that makes the host is its GUI thread.
CompanionHost::Options withGuiThreadWork(CompanionHost::Options options)
{
    // ofThisThread() runs here, in the capture, and not at each call. The gate is handed this
    // function and admits on the accepting thread, where a later lookup would pick the wrong
    // thread.
    if (!options.guiThreadWork)
        options.guiThreadWork = [gui = ThreadTime::ofThisThread()] { return gui.used(); };
    return options;
}

NewcomerRate::Limits newcomerRate(const CompanionHost::Options &options)
{
    NewcomerRate::Limits limits;
    limits.start = options.newcomersPerSecond;
    // Keeps floor <= start <= ceiling whatever the options say: with a start of 20, a floor of 50
    // becomes 20 and a ceiling of 10 becomes 20.
    limits.floor = std::min(options.newcomersPerSecondAtLeast, limits.start);
    limits.ceiling = std::max(options.newcomersPerSecondAtMost, limits.start);
    return limits;
}

} // namespace

// Members are initialised in the order the header declares them: m_options before m_peers and
// m_gate, which read it, and m_trust and m_peers before the gate that is given both. Moving one of
// them in the header can hand out an object that is not built yet.
CompanionHost::CompanionHost(AppModel &app, Options options)
    : m_app(&app), m_options(withGuiThreadWork(std::move(options))),
      m_peers(peerLimits(m_options)),
      m_gate(newcomerRate(m_options), m_options.guiThreadWork, m_peers, m_trust)
{
    m_bulkPace = std::make_shared<WorkPace>(bulkWorkShare, bulkWorkHeld, m_options.guiThreadWork);
    // Trust follows the registry, whatever changes it.
    connect(this, &CompanionHost::devicesChanged, this, [this] { m_trust.adopt(m_devices); });
    // Readers left empty in the options are filled in here, since later code calls both without
    // checking them.
    if (!m_options.readCredential)
        m_options.readCredential = [](const QString &account) { return Keychain::readValue(account); };
    if (!m_options.randomToken)
        m_options.randomToken = [] { return protocol::randomToken(); };
    // A failing random source leaves the secret empty; start() then tries
    // again and refuses to listen without one.
    m_token = freshToken().value_or(QString());
    // Set directly, so nothing is signalled and nothing starts: with access stored as on, the
    // listener still waits for a call to start().
    m_isEnabled = app.defaults().value(QLatin1StringView(enabledKey), false).toBool();
    m_keepAwake = app.defaults().value(QLatin1StringView(keepAwakeKey), false).toBool();
    updateAwakeAssertion();
    // A lost device can be revoked without opening the listener first.
    if (!m_isEnabled)
        readDevicesWhileOff(olderRegistry(app.defaults()));
}

CompanionHost::~CompanionHost()
{
    // Runs inside the application model's destructor: close the network
    // side only, touch no session.
    if (m_broadcastTimer)
        m_broadcastTimer->stop();
    for (auto &client : m_connections) {
        // Cut off from the host before the abort: abort() can signal at once, and a handler of a
        // host being destroyed could change m_connections under this loop.
        client->connection->disconnect(this);
        client->connection->abort();
    }
    m_connections.clear();
    // Must be done by hand. Members are destroyed in reverse order of declaration, so m_gate would
    // go before m_acceptor, whose thread still calls the gate.
    m_acceptor.reset();
    for (const Upgrading &upgrading : std::as_const(m_upgrading))
        if (upgrading.socket)
            upgrading.socket->abort();
    m_upgrading.clear();
}

// Empty when the random source fails. Callers here store that as an empty token, which
// loadCredentials() takes as a reason not to listen.
std::optional<QString> CompanionHost::freshToken() const
{
    return m_options.randomToken();
}

QString CompanionHost::hostName()
{
    return hostName(QSysInfo::machineHostName());
}

QString CompanionHost::hostName(const QString &reported)
{
    return reported.isEmpty() ? QStringLiteral("Computer") : reported;
}

void CompanionHost::setEnabled(bool enabled)
{
    // The field is set before start() runs, because start() returns at once while m_isEnabled is
    // false.
    store(m_isEnabled, enabled, &CompanionHost::isEnabledChanged);
    if (m_app)
        m_app->defaults().setValue(QLatin1StringView(enabledKey), enabled);
    if (enabled)
        start();
    else
        stop();
}

void CompanionHost::setKeepAwake(bool keepAwake)
{
    store(m_keepAwake, keepAwake, &CompanionHost::keepAwakeChanged);
    if (m_app)
        m_app->defaults().setValue(QLatin1StringView(keepAwakeKey), keepAwake);
    updateAwakeAssertion();
}

void CompanionHost::updateAwakeAssertion()
{
    // m_awakeHeld is what was last asked of the assertion, so setActive() is called on changes
    // alone. It begins as false, so a stored "off" asks for nothing at launch.
    if (m_keepAwake == m_awakeHeld)
        return;
    m_awakeHeld = m_keepAwake;
    if (m_options.awake)
        m_options.awake->setActive(m_awakeHeld,
                                   QStringLiteral("Quelvar companions stay connected while the computer is locked"));
}

quint16 CompanionHost::serverPort() const
{
    return m_acceptor ? m_acceptor->serverPort() : 0;
}

void CompanionHost::start()
{
    if (!m_isEnabled || m_listener || m_startRequested || !m_app)
        return;
    // Set before the load begins: a second start() during the load returns above, and
    // readDevicesWhileOff() sees it and leaves the reading to this start.
    m_startRequested = true;
    QSettings &defaults = m_app->defaults();
    std::optional<QString> olderSecret;
    // Tested with contains(), so that a missing key gives no value rather than an empty secret.
    if (defaults.contains(QLatin1StringView(olderTokenKey)))
        olderSecret = defaults.value(QLatin1StringView(olderTokenKey)).toString();
    // The number tells overlapping loads apart. On, off and on again gives loads 1 and 2; when
    // load 1 ends, m_startGeneration is 2, so it adopts its values and leaves the listener to load
    // 2.
    loadCredentials(++m_startGeneration, std::move(olderSecret), olderRegistry(defaults));
}

std::optional<QByteArray> CompanionHost::olderRegistry(QSettings &defaults)
{
    if (!defaults.contains(QLatin1StringView(olderDevicesKey)))
        return std::nullopt;
    return defaults.value(QLatin1StringView(olderDevicesKey)).toByteArray();
}

QCoro::Task<> CompanionHost::readDevicesWhileOff(std::optional<QByteArray> olderRegistry)
{
    // The job owns a copy of the reader and does not touch the host, which may be destroyed while
    // the job runs on another thread.
    auto read = [read = m_options.readCredential] {
        return read(QString::fromLatin1(Keychain::companionDevicesAccount));
    };
    // Two levels of optional: the outer one is empty when the host is gone, the inner one when the
    // account gave no value. The outer one has to be tested first, because m_startRequested
    // belongs to the host.
    std::optional<std::optional<QString>> loaded =
        co_await BlockingWork::run(BlockingWork::utilityQueue(), this, std::move(read));
    // Gone, or switched on meanwhile: the start reads everything itself.
    if (!loaded || m_startRequested)
        co_return;
    adoptRegistry(*loaded, olderRegistry);
}

QCoro::Task<> CompanionHost::loadCredentials(quint64 generation, std::optional<QString> olderSecret,
                                             std::optional<QByteArray> olderRegistry)
{
    auto read = m_options.readCredential;
    auto job = [read] {
        return Credentials{read(QString::fromLatin1(Keychain::pairingSecretAccount)),
                           read(QString::fromLatin1(Keychain::companionDevicesAccount))};
    };
    std::optional<Credentials> loaded = co_await BlockingWork::run(BlockingWork::utilityQueue(), this, std::move(job));
    if (!loaded)
        co_return; // the host is gone
    adoptCredentials(std::move(*loaded), olderSecret, olderRegistry);
    if (m_app) {
        m_app->defaults().remove(QLatin1StringView(olderTokenKey));
        m_app->defaults().remove(QLatin1StringView(olderDevicesKey));
    }
    // Switched off (or off and on again) meanwhile: the values are adopted,
    // the listener is the newer start's business.
    if (generation != m_startGeneration || !m_isEnabled || !m_startRequested)
        co_return;
    if (m_token.isEmpty()) {
        Diagnostics::record(QStringLiteral("companion access did not start: the secure random source failed"));
        co_return;
    }
    startListener();
}

void CompanionHost::adoptCredentials(Credentials loaded, const std::optional<QString> &olderSecret,
                                     const std::optional<QByteArray> &olderRegistry)
{
    // The secret: the stored one, else the older default; a short one is
    // not adopted (a fresh secret replaces it; paired devices keep their
    // own tokens).
    const std::optional<QString> secret = loaded.secret ? loaded.secret : olderSecret;
    // A stored secret that is too short still hides the older one, since the older is looked at
    // only when nothing was stored. The token made in the constructor then stands, and another is
    // drawn only if that one is empty.
    if (secret && secret->size() >= minPairingSecretLength)
        store(m_token, *secret, &CompanionHost::tokenChanged);
    else if (m_token.isEmpty())
        store(m_token, freshToken().value_or(QString()), &CompanionHost::tokenChanged);

    adoptRegistry(loaded.registry, olderRegistry);
    if (!m_token.isEmpty())
        savePairingSecret();
}

void CompanionHost::adoptRegistry(const std::optional<QString> &stored, const std::optional<QByteArray> &olderRegistry)
{
    // Strict standard base64 of its JSON, else the older default's JSON
    // itself.
    std::optional<QByteArray> registryJson;
    if (stored) {
        const QByteArray text = stored->toUtf8();
        if (TransportCipher::isStrictBase64(text))
            registryJson = QByteArray::fromBase64(text);
    }
    // The older registry steps in when the stored text is missing or not strict base64. Base64
    // that decodeRegistry() then refuses does not fall back: m_devices stays as it was.
    if (!registryJson)
        registryJson = olderRegistry;
    if (registryJson) {
        if (auto devices = decodeRegistry(*registryJson))
            store(m_devices, std::move(*devices), &CompanionHost::devicesChanged);
    }
}

void CompanionHost::savePairingSecret()
{
    Keychain::saveValue(m_token, QString::fromLatin1(Keychain::pairingSecretAccount));
}

void CompanionHost::saveDevices(SaveMode mode)
{
    // A registry that cannot be encoded is not written, so the stored one stays.
    const auto json = encodeRegistry(m_devices);
    if (!json)
        return;
    const QString text = QString::fromLatin1(json->toBase64());
    // Shared with the queued job, which can run after the host is gone and still needs the mutexes
    // and the text.
    const std::shared_ptr<RegistryWrites> writes = m_registryWrites;
    if (mode == SaveMode::now) {
        // Waits for a write under way, then writes on this thread. Where both mutexes are needed,
        // `writing` is taken before `latest`; the reverse order could deadlock with the queued
        // job.
        QMutexLocker writing(&writes->writing);
        {
            QMutexLocker latest(&writes->latest);
            // A job still queued will read this same text later, so it cannot put an older
            // registry back.
            writes->text = text;
        }
        Keychain::saveValue(text, QString::fromLatin1(Keychain::companionDevicesAccount));
        return;
    }
    {
        // Takes `latest` alone, which is never held through a write, so the caller does not wait
        // for the credential store. Two changes in a row, A then B, queue one job, and it writes
        // B.
        QMutexLocker latest(&writes->latest);
        writes->text = text;
        if (std::exchange(writes->queued, true))
            return; // the write on its way takes this text
    }
    BlockingWork::utilityQueue()->start([writes] {
        QMutexLocker writing(&writes->writing);
        QString text;
        {
            QMutexLocker latest(&writes->latest);
            text = writes->text;
            // Cleared before the write and under the same lock as the read: a change that comes
            // during the write then queues another job. Cleared after the write, that change would
            // stay unwritten.
            writes->queued = false;
        }
        Keychain::saveValue(text, QString::fromLatin1(Keychain::companionDevicesAccount));
    });
}

void CompanionHost::startListener()
{
    if (m_listener)
        return;
    // The accepting thread turns away what an address may not open, without
    // waking the GUI thread.
    auto acceptor = std::make_unique<AdmissionServer>(
        [this](const QHostAddress &peer) { return m_gate.admit(PeerKey::of(peer), Clock::current()->monotonic()); },
        [this](qintptr descriptor, const QHostAddress &peer) { admitDescriptor(descriptor, peer); }, this);
    // On failure the local acceptor ends with the return and m_listener stays null.
    // m_startRequested stays set, so start() does nothing further until stop() clears it together
    // with the error.
    if (!acceptor->listen(m_options.address, m_options.port)) {
        const QString error = acceptor->errorString();
        Diagnostics::record(QStringLiteral("CompanionHost failed to listen: ") + error);
        store(m_listenError, std::optional<QString>(error), &CompanionHost::listenErrorChanged);
        return;
    }
    // The WebSocket server listens on nothing: it upgrades the connections
    // the host admits, and the host ends an upgrade that takes too long
    // (one timer for all of them, not one each).
    auto *listener = new QWebSocketServer(QStringLiteral("Quelvar"), QWebSocketServer::NonSecureMode, this);
    listener->setHandshakeTimeout(-1);
    m_acceptor = std::move(acceptor);
    m_listener = listener;
    m_upgradeTimer = new ClockTimer(this);
    connect(m_upgradeTimer, &ClockTimer::timeout, this, &CompanionHost::expireUpgrades);
    connect(listener, &QWebSocketServer::newConnection, this, [this, listener] {
        // Takes all that is pending, so that no upgraded connection is left waiting for the next
        // signal.
        while (QWebSocket *socket = listener->nextPendingConnection())
            accept(socket);
    });
    // Signalled once m_acceptor and m_listener are in place, so an observer that asks for
    // serverPort() gets the bound port.
    store(m_isListening, true, &CompanionHost::isListeningChanged);
    startBroadcasting();
}

void CompanionHost::stop()
{
    stopBroadcasting();
    // Connections the accepting thread handed over meanwhile are refused
    // when they arrive.
    m_acceptor.reset();
    for (const Upgrading &upgrading : std::as_const(m_upgrading))
        if (upgrading.socket)
            upgrading.socket->abort();
    m_upgrading.clear();
    delete m_upgradeTimer;
    m_upgradeTimer = nullptr;
    // Cleared after the acceptor is gone, because its thread asks the gate about each newcomer and
    // could fill it again.
    m_peers.clear();
    m_gate.clear();
    if (m_listener) {
        m_listener->disconnect(this);
        m_listener->deleteLater();
        m_listener = nullptr;
    }
    // The list is emptied before a socket closes: whatever a close sets off finds no client here,
    // and drop() returns at once.
    auto connections = std::move(m_connections);
    m_connections.clear();
    for (auto &client : connections) {
        QWebSocket *socket = client->connection;
        // Timers are held by the clock, so freeing the client does not end them. Those still
        // pending are cancelled while their handles can be read.
        if (client->deadline)
            Clock::current()->cancel(client->deadline);
        if (client->fullStateDue)
            Clock::current()->cancel(client->fullStateDue);
        if (client->messageCheck)
            Clock::current()->cancel(client->messageCheck);
        if (client->waitingTurn && client->waitingTurn->turn)
            Clock::current()->cancel(client->waitingTurn->turn);
        socket->disconnect(this);
        if (client->transport)
            client->transport->disconnect(this);
        // close() may only begin the closing handshake, so the socket is left to delete itself
        // when it has disconnected. Connected before close(), which may also disconnect at once.
        connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
        socket->close();
    }
    store(m_clientCount, qint64(0), &CompanionHost::clientCountChanged);
    m_fullState.reset();
    giveMemoryBack();
    store(m_isListening, false, &CompanionHost::isListeningChanged);
    store(m_listenError, std::optional<QString>(), &CompanionHost::listenErrorChanged);
    // A load still under way finds this false and opens no listener.
    m_startRequested = false;
    // Goes through the setter, so the stored switch goes off too, and switching access on again
    // does not bring keep-awake back.
    setKeepAwake(false);
}

CompanionHost::Client *CompanionHost::clientFor(QWebSocket *socket) const
{
    for (const auto &client : m_connections)
        if (client->connection == socket)
            return client.get();
    return nullptr;
}

// For work that kept only the serial while it ran elsewhere: null means the connection has ended
// meanwhile.
CompanionHost::Client *CompanionHost::clientWithSerial(quint64 serial) const
{
    for (const auto &client : m_connections)
        if (client->serial == serial)
            return client.get();
    return nullptr;
}

void CompanionHost::drop(QWebSocket *socket)
{
    const auto it = std::find_if(m_connections.begin(), m_connections.end(),
                                 [socket](const auto &c) { return c->connection == socket; });
    // A second drop of the same socket ends here, so an address is not charged twice for one
    // connection.
    if (it == m_connections.end())
        return;
    Client &client = **it;
    if (client.deadline)
        Clock::current()->cancel(client.deadline);
    if (client.fullStateDue)
        Clock::current()->cancel(client.fullStateDue);
    if (client.messageCheck)
        Clock::current()->cancel(client.messageCheck);
    if (client.transport)
        client.transport->disconnect(this);
    if (client.waitingTurn) {
        // It proved its secret: its turn goes to the device's next sign-in,
        // and its address owes nothing.
        if (client.waitingTurn->turn)
            Clock::current()->cancel(client.waitingTurn->turn);
        if (client.waitingTurn->tookTurn && client.deviceId)
            m_signIns.giveBack(*client.deviceId);
    } else if (!client.authed) {
        // A connection given a place that ends without authenticating costs
        // its address.
        if (client.givenUp)
            penalizeGivenUp(client.peer, client.steppedAt);
        else
            m_peers.penalize(client.peer, Clock::current()->monotonic());
    }
    // Frees the client, so `client` is invalid from here on. The timers, the turn and the penalty
    // above need its fields and have to come first.
    m_connections.erase(it);
    socket->disconnect(this);
    // Deleted later and not at once, so that drop() may be called from one of the socket's own
    // signals.
    socket->deleteLater();
    refreshClientCount();
    // Its room goes to those that waited for it, and its buffers' memory
    // (they go with the next turn of the event loop) to the system.
    sendWaitingFullStates();
    giveMemoryBack();
}

void CompanionHost::refreshClientCount()
{
    // A client being closed no longer counts, even while it is still in the list.
    const auto count = std::count_if(m_connections.cbegin(), m_connections.cend(),
                                     [](const auto &c) { return c->authed && !c->closing; });
    store(m_clientCount, qint64(count), &CompanionHost::clientCountChanged);
    // Nobody left to send a full state to: its encoding goes.
    if (count == 0 && m_fullState) {
        m_fullState.reset();
        giveMemoryBack();
    }
}

} // namespace quelvar
