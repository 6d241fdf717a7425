#include "companion/CompanionHost.h"

#include "platform/DescriptorLimit.h"
#include "platform/SocketCounters.h"

#include <QDateTime>
#include <QTcpSocket>
#include <QWebSocket>
#include <QWebSocketServer>

#include <algorithm>
#include <limits>
#include <unistd.h>

namespace quelvar {

namespace {

// Closes a refused connection at once. A plain close, not a reset: a
// client whose connect is still pending when a reset comes may take it for
// a failed attempt and connect again at once, over and over.
void refuse(qintptr descriptor)
{
    ::close(int(descriptor));
}

// How often the process's open files are listed.
constexpr qint64 descriptorListingMs = 1000;

} // namespace

int CompanionHost::upgradingCount() const
{
    return int(std::count_if(m_upgrading.cbegin(), m_upgrading.cend(), [](const Upgrading &u) {
        return u.socket && u.socket->state() == QAbstractSocket::ConnectedState;
    }));
}

void CompanionHost::pruneUpgrading()
{
    // An upgraded connection has become a WebSocket (accept() forgets it);
    // a failed one is closed by the WebSocket server, and has ended without
    // authenticating.
    const Clock::Duration now = Clock::current()->monotonic();
    m_upgrading.removeIf([&](const Upgrading &u) {
        if (u.socket && u.socket->state() == QAbstractSocket::ConnectedState)
            return false;
        m_peers.penalize(u.key, now);
        return true;
    });
}

int CompanionHost::ownDescriptors() const
{
    return int(m_upgrading.size() + m_connections.size()) + (m_acceptor ? 1 : 0);
}

long CompanionHost::descriptorRoom()
{
    const long limit = DescriptorLimit::softLimit();
    if (limit < 0)
        return std::numeric_limits<long>::max();
    // The host counts its own connections; the rest of the process is
    // listed at most once a second, not for every connection.
    const qint64 nowMs = QDateTime::currentMSecsSinceEpoch();
    if (m_otherDescriptors < 0 || nowMs - m_otherDescriptorsAtMs >= descriptorListingMs) {
        const long open = DescriptorLimit::openCount();
        if (open < 0)
            return std::numeric_limits<long>::max();
        m_otherDescriptors = std::max(0L, open - ownDescriptors());
        m_otherDescriptorsAtMs = nowMs;
    }
    return limit - m_otherDescriptors - ownDescriptors();
}

QList<CompanionHost::Place> CompanionHost::unauthenticatedPlaces() const
{
    QList<Place> places;
    places.reserve(m_upgrading.size() + qsizetype(m_connections.size()));
    for (qsizetype i = 0; i < m_upgrading.size(); ++i)
        places.append({{m_upgrading[i].key, m_upgrading[i].acceptedAt}, i, nullptr});
    for (const auto &client : m_connections) {
        if (!client->authed && !client->closing)
            places.append({{client->peer, client->acceptedAt}, -1, client.get()});
    }
    return places;
}

void CompanionHost::giveUp(const Place &place)
{
    if (place.client) {
        // Its drop counts against its address.
        closeConnection(*place.client, CloseMode::abort);
        return;
    }
    const Upgrading gone = m_upgrading.takeAt(place.upgrade);
    m_peers.penalize(gone.key, Clock::current()->monotonic());
    if (gone.socket) {
        gone.socket->disconnect(this);
        gone.socket->abort();
        gone.socket->deleteLater();
    }
}

void CompanionHost::admitDescriptor(qintptr descriptor, const QHostAddress &peer)
{
    // The address's rate was taken on the accepting thread; what is left is
    // a small cost for the places, and a refused connection is closed
    // before any object is made for it.
    if (!m_listener) {
        refuse(descriptor);
        return;
    }
    const PeerKey key = PeerKey::of(peer);
    const Clock::Duration now = Clock::current()->monotonic();
    pruneUpgrading();
    const QList<Place> places = unauthenticatedPlaces();
    QList<HeldPlace> held;
    held.reserve(places.size());
    for (const Place &place : places)
        held.append(place.held);
    // Whatever peers do, the application keeps the descriptors it needs for
    // itself (a window, a pipe, a file to save): short of them, a newcomer
    // only takes a place that is given up.
    qsizetype capacity = maxUnauthenticated;
    if (descriptorRoom() < descriptorHeadroom)
        capacity = std::min(capacity, held.size());
    const PeerLedger::Verdict verdict = m_peers.admit(held, key, capacity, now, m_random);
    if (verdict.kind == PeerLedger::Verdict::Kind::refuse) {
        m_peers.penalize(key, now);
        refuse(descriptor);
        return;
    }
    if (verdict.kind == PeerLedger::Verdict::Kind::displace)
        giveUp(places.at(verdict.place));

    auto *socket = new QTcpSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        refuse(descriptor);
        return;
    }
    // Connected before the WebSocket's own reader: every byte is seen here
    // before the reader takes it.
    auto incoming = std::make_shared<Incoming>();
    connect(socket, &QIODevice::readyRead, this, [this, socket] { followIncoming(socket); });
    m_upgrading.append({socket, peer, socket->peerPort(), key, now, std::move(incoming)});
    if (!m_upgradeTimer->isActive())
        m_upgradeTimer->start(authDeadline);
    m_listener->handleConnection(socket);
}

void CompanionHost::expireUpgrades()
{
    // Oldest first: those past the deadline lead the list.
    const Clock::Duration now = Clock::current()->monotonic();
    pruneUpgrading();
    while (!m_upgrading.isEmpty() && now - m_upgrading.front().acceptedAt >= authDeadline)
        giveUp({{m_upgrading.front().key, m_upgrading.front().acceptedAt}, 0, nullptr});
    if (!m_upgrading.isEmpty())
        m_upgradeTimer->start(authDeadline - (now - m_upgrading.front().acceptedAt));
}

void CompanionHost::accept(QWebSocket *socket)
{
    const QHostAddress peer = socket->peerAddress();
    const quint16 peerPort = socket->peerPort();
    const auto found = std::find_if(m_upgrading.cbegin(), m_upgrading.cend(), [&](const Upgrading &u) {
        return u.peerPort == peerPort && u.peer.isEqual(peer, QHostAddress::TolerantConversion);
    });
    if (found == m_upgrading.cend()) {
        // Not one the host admitted (its place was given up meanwhile).
        socket->abort();
        socket->deleteLater();
        return;
    }
    const Upgrading upgraded = *found;
    m_upgrading.erase(found);

    socket->setParent(this);
    socket->setMaxAllowedIncomingMessageSize(preAuthMessageLimit);
    socket->setMaxAllowedIncomingFrameSize(preAuthMessageLimit);

    auto client = std::make_unique<Client>();
    client->connection = socket;
    client->transport = upgraded.socket;
    client->peer = upgraded.key;
    client->serial = ++m_lastSerial;
    // The time to authenticate runs from the TCP connection on, upgrade
    // included.
    client->acceptedAt = upgraded.acceptedAt;
    client->incoming = upgraded.incoming;
    const Clock::Duration left =
        std::max(Clock::Duration{0}, authDeadline - (Clock::current()->monotonic() - upgraded.acceptedAt));
    client->deadline = Clock::current()->schedule(left, socket, [this, socket] {
        Client *c = clientFor(socket);
        if (c && !c->authed && !c->closing) {
            c->deadline = 0;
            reject(*c);
        }
    });
    Client &made = *client;
    m_connections.push_back(std::move(client));

    connect(socket, &QWebSocket::textMessageReceived, this,
            [this, socket](const QString &message) { handle(message.toUtf8(), socket); });
    connect(socket, &QWebSocket::binaryMessageReceived, this,
            [this, socket](const QByteArray &message) { handle(message, socket); });
    // Queued: a close the host makes itself may report at once, while the
    // host still walks its connections.
    connect(socket, &QWebSocket::disconnected, this, [this, socket] { drop(socket); }, Qt::QueuedConnection);
    startFollowing(made);
}

void CompanionHost::startFollowing(Client &client)
{
    QTcpSocket *transport = client.transport;
    if (!transport || !client.incoming)
        return;
    // What the upgrade left unread is the stream's first frames.
    const std::optional<qint64> taken = SocketCounters::bytesTaken(transport->socketDescriptor());
    if (taken) {
        client.incoming->following = true;
        client.incoming->taken = *taken;
        if (transport->bytesAvailable() > 0)
            client.incoming->frames.take(transport->peek(transport->bytesAvailable()));
        messageProgress(client, client.incoming->frames.underWay());
        return;
    }
    // Queued, so it runs after the WebSocket has read what arrived: what it
    // left is a frame still arriving.
    connect(
        transport, &QIODevice::readyRead, this,
        [this, socket = client.connection] {
            if (Client *c = clientFor(socket))
                noteUnreadBytes(*c);
        },
        Qt::QueuedConnection);
}

void CompanionHost::followIncoming(QTcpSocket *transport)
{
    Client *client = nullptr;
    for (const auto &c : m_connections) {
        if (c->transport == transport) {
            client = c.get();
            break;
        }
    }
    if (!client || client->closing || !client->incoming || !client->incoming->following)
        return;
    Incoming &incoming = *client->incoming;
    // The bytes that came since the last look lie at the end of what is
    // still unread. When some were read unseen, the stream cannot be
    // followed any longer; the WebSocket reader's own limits still hold.
    const std::optional<qint64> taken = SocketCounters::bytesTaken(transport->socketDescriptor());
    const qint64 available = transport->bytesAvailable();
    const qint64 fresh = taken ? *taken - incoming.taken : -1;
    if (!taken || fresh < 0 || fresh > available) {
        incoming.following = false;
        messageProgress(*client, false);
        return;
    }
    incoming.taken = *taken;
    if (fresh <= incoming.frames.payloadLeft()) {
        incoming.frames.skip(fresh);
    } else {
        const QByteArray unread = transport->peek(available);
        incoming.frames.take(QByteArrayView(unread).sliced(available - fresh));
    }
    messageProgress(*client, incoming.frames.underWay());
}

void CompanionHost::noteUnreadBytes(Client &client)
{
    if (client.closing || !client.transport)
        return;
    messageProgress(client, client.transport->bytesAvailable() > 0);
}

void CompanionHost::messageProgress(Client &client, bool underWay)
{
    if (!underWay) {
        client.messageStartedAt.reset();
        if (client.messageCheck) {
            Clock::current()->cancel(client.messageCheck);
            client.messageCheck = 0;
        }
        return;
    }
    if (client.messageStartedAt)
        return;
    client.messageStartedAt = Clock::current()->monotonic();
    if (client.messageCheck)
        Clock::current()->cancel(client.messageCheck);
    QWebSocket *socket = client.connection;
    client.messageCheck = Clock::current()->schedule(frameDeadline, socket, [this, socket] { checkMessage(socket); });
}

void CompanionHost::checkMessage(QWebSocket *socket)
{
    Client *client = clientFor(socket);
    if (!client)
        return;
    client->messageCheck = 0;
    if (client->closing || !client->messageStartedAt)
        return;
    const bool following = client->incoming && client->incoming->following;
    const qint64 received = following ? client->incoming->frames.messageBytes()
                            : client->transport ? client->transport->bytesAvailable()
                                                : 0;
    // A few seconds a message, and more as more of it has come.
    const Clock::Duration allowed = frameDeadline + Clock::Duration(received * 1000 / frameBytesPerSecond);
    const Clock::Duration elapsed = Clock::current()->monotonic() - *client->messageStartedAt;
    if (elapsed >= allowed) {
        closeConnection(*client, CloseMode::abort);
        return;
    }
    client->messageCheck =
        Clock::current()->schedule(allowed - elapsed, socket, [this, socket] { checkMessage(socket); });
}

CompanionHost::Client *CompanionHost::connectionToClose(const QString &deviceId, const Client *except) const
{
    Client *oldest = nullptr;
    Client *stalled = nullptr;
    for (const auto &other : m_connections) {
        if (other.get() == except || !other->authed || other->closing || other->deviceId != deviceId)
            continue;
        if (!oldest)
            oldest = other.get();
        if (other->messageStartedAt && (!stalled || *other->messageStartedAt < *stalled->messageStartedAt))
            stalled = other.get();
    }
    return stalled ? stalled : oldest;
}

bool CompanionHost::takeSignIn(const QString &deviceId)
{
    const Clock::Duration now = Clock::current()->monotonic();
    auto it = m_deviceAllowances.find(deviceId);
    if (it == m_deviceAllowances.end())
        it = m_deviceAllowances.insert(deviceId, {double(signInBurst), now, std::nullopt});
    it->signIns = std::min(double(signInBurst),
                           it->signIns + double((now - it->signInsAt).count()) / double(signInPeriod.count()));
    it->signInsAt = now;
    if (it->signIns < 1)
        return false;
    it->signIns -= 1;
    return true;
}

bool CompanionHost::makeAuthenticatedRoom(Client &client)
{
    // A device that reconnects (a new network, a woken phone) may leave
    // connections behind: its stalled one, else its oldest, gives way.
    QHash<QString, int> perDevice;
    int authenticated = 0;
    for (const auto &other : m_connections) {
        if (other.get() == &client || !other->authed || other->closing || !other->deviceId)
            continue;
        ++authenticated;
        ++perDevice[*other->deviceId];
    }
    const QString device = client.deviceId.value_or(QString());
    if (perDevice.value(device) >= maxConnectionsPerDevice) {
        if (Client *gone = connectionToClose(device, &client)) {
            closeConnection(*gone);
            --perDevice[device];
            --authenticated;
        }
    }
    if (authenticated < maxAuthenticated)
        return true;
    // All places taken: the device with the most connections (this one
    // counted with its newcomer) gives up an extra one; a device's only
    // connection stays.
    ++perDevice[device];
    QString most;
    int mostCount = 1;
    for (auto it = perDevice.cbegin(); it != perDevice.cend(); ++it) {
        if (it.value() > mostCount) {
            most = it.key();
            mostCount = it.value();
        }
    }
    if (mostCount > 1) {
        if (Client *gone = connectionToClose(most, &client)) {
            closeConnection(*gone);
            return true;
        }
    }
    closeConnection(client);
    return false;
}

} // namespace quelvar
