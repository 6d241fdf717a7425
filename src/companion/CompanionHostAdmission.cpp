#include "companion/CompanionHost.h"

#include "platform/DescriptorLimit.h"

#include <QDateTime>
#include <QTcpSocket>
#include <QWebSocket>
#include <QWebSocketServer>

#include <algorithm>
#include <limits>
#include <sys/socket.h>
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

std::optional<QHostAddress> peerOf(qintptr descriptor)
{
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    if (::getpeername(int(descriptor), reinterpret_cast<sockaddr *>(&address), &size) != 0)
        return std::nullopt;
    return QHostAddress(reinterpret_cast<const sockaddr *>(&address));
}

// Buckets kept for addresses that opened connections lately; beyond this,
// the full ones are forgotten.
constexpr qsizetype maxAcceptBuckets = 4096;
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
    // a failed one is closed by the WebSocket server.
    m_upgrading.removeIf([](const Upgrading &u) {
        return !u.socket || u.socket->state() != QAbstractSocket::ConnectedState;
    });
}

int CompanionHost::ownDescriptors() const
{
    return int(m_upgrading.size() + m_connections.size()) + (m_tcpListener ? 1 : 0);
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

bool CompanionHost::takeAcceptToken(const PeerKey &peer)
{
    const Clock::Duration now = Clock::current()->monotonic();
    const double burst = m_options.acceptBurstPerAddress;
    const double rate = m_options.acceptsPerSecondPerAddress;
    const auto refilled = [&](const AcceptBucket &bucket) {
        return std::min(burst, bucket.tokens + double((now - bucket.at).count()) * rate / 1000.0);
    };
    auto it = m_acceptBuckets.find(peer);
    if (it == m_acceptBuckets.end()) {
        if (m_acceptBuckets.size() >= maxAcceptBuckets) {
            m_acceptBuckets.removeIf([&](const auto &entry) { return refilled(entry.value()) >= burst; });
            if (m_acceptBuckets.size() >= maxAcceptBuckets)
                m_acceptBuckets.clear();
        }
        it = m_acceptBuckets.insert(peer, {burst, now});
    }
    it->tokens = refilled(*it);
    it->at = now;
    if (it->tokens < 1)
        return false;
    it->tokens -= 1;
    return true;
}

QList<HeldPlace> CompanionHost::unauthenticatedPlaces(bool withUpgrades) const
{
    QList<HeldPlace> places;
    places.reserve(m_upgrading.size() + qsizetype(m_connections.size()));
    if (withUpgrades) {
        for (const Upgrading &u : m_upgrading)
            places.append({u.key, false});
    }
    for (const auto &client : m_connections) {
        // A connection holding candidate ciphers is in its handshake: it
        // keeps its place until its deadline.
        if (!client->authed && !client->closing)
            places.append({client->peer, client->pendingCiphers.empty()});
    }
    return places;
}

void CompanionHost::admitDescriptor(qintptr descriptor)
{
    // Everything here is a constant small cost: a refused connection is
    // closed before any object is made for it.
    const std::optional<QHostAddress> peer = peerOf(descriptor);
    if (!peer || !m_listener) {
        refuse(descriptor);
        return;
    }
    const PeerKey key = PeerKey::of(*peer);
    // Whatever peers do, the application keeps the descriptors it needs for
    // itself (a window, a pipe, a file to save).
    if (!takeAcceptToken(key) || descriptorRoom() < descriptorHeadroom) {
        refuse(descriptor);
        return;
    }
    pruneUpgrading();
    const QList<HeldPlace> waiting = unauthenticatedPlaces(true);
    const auto fromPeer = std::count_if(waiting.cbegin(), waiting.cend(), [&](const HeldPlace &p) { return p.peer == key; });
    if (fromPeer >= maxUnauthenticatedPerAddress) {
        refuse(descriptor);
        return;
    }
    // All upgrade places taken: the newest upgrade of an address holding
    // more than the newcomer's would gives way, or the newcomer is refused.
    if (m_upgrading.size() >= maxUpgrading) {
        QList<HeldPlace> upgrades;
        upgrades.reserve(m_upgrading.size());
        for (const Upgrading &u : std::as_const(m_upgrading))
            upgrades.append({u.key, true});
        const std::optional<PeerKey> donor = fairShareDonor(upgrades, key);
        if (!donor) {
            refuse(descriptor);
            return;
        }
        const auto newest = std::find_if(m_upgrading.crbegin(), m_upgrading.crend(),
                                         [&](const Upgrading &u) { return u.key == *donor; });
        const QPointer<QTcpSocket> gone = newest->socket;
        m_upgrading.erase(std::next(newest).base());
        if (gone) {
            gone->abort();
            gone->deleteLater();
        }
    }

    auto *socket = new QTcpSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        refuse(descriptor);
        return;
    }
    const Clock::Duration now = Clock::current()->monotonic();
    m_upgrading.append({socket, *peer, socket->peerPort(), key, now});
    if (!m_upgradeTimer->isActive())
        m_upgradeTimer->start(authDeadline);
    m_listener->handleConnection(socket);
}

void CompanionHost::expireUpgrades()
{
    // Oldest first: those past the deadline lead the list.
    const Clock::Duration now = Clock::current()->monotonic();
    pruneUpgrading();
    while (!m_upgrading.isEmpty() && now - m_upgrading.front().acceptedAt >= authDeadline) {
        const QPointer<QTcpSocket> gone = m_upgrading.takeFirst().socket;
        if (gone) {
            gone->abort();
            gone->deleteLater();
        }
    }
    if (!m_upgrading.isEmpty())
        m_upgradeTimer->start(authDeadline - (now - m_upgrading.front().acceptedAt));
}

void CompanionHost::accept(QWebSocket *socket)
{
    const QHostAddress peer = socket->peerAddress();
    const quint16 peerPort = socket->peerPort();
    QPointer<QTcpSocket> transport;
    PeerKey key = PeerKey::of(peer);
    for (qsizetype i = 0; i < m_upgrading.size(); ++i) {
        const Upgrading &u = m_upgrading[i];
        if (u.peerPort == peerPort && u.peer.isEqual(peer, QHostAddress::TolerantConversion)) {
            transport = u.socket;
            key = u.key;
            m_upgrading.removeAt(i);
            break;
        }
    }
    // All places for connections waiting to authenticate taken: an address
    // holding more than the newcomer's would gives up its newest connection
    // that has sent nothing; a handshake in progress keeps its place.
    const QList<HeldPlace> waiting = unauthenticatedPlaces(false);
    if (waiting.size() >= maxUnauthenticated) {
        const std::optional<PeerKey> donor = fairShareDonor(waiting, key);
        Client *victim = nullptr;
        for (const auto &client : m_connections) {
            if (donor && !client->authed && !client->closing && client->pendingCiphers.empty() && client->peer == *donor)
                victim = client.get();
        }
        if (!victim) {
            socket->abort();
            socket->deleteLater();
            return;
        }
        closeConnection(*victim, CloseMode::abort);
    }

    socket->setParent(this);
    socket->setMaxAllowedIncomingMessageSize(preAuthMessageLimit);
    socket->setMaxAllowedIncomingFrameSize(preAuthMessageLimit);

    auto client = std::make_unique<Client>();
    client->connection = socket;
    client->transport = transport;
    client->peer = key;
    client->serial = ++m_lastSerial;
    client->acceptedAt = Clock::current()->monotonic();
    client->deadline = Clock::current()->schedule(authDeadline, socket, [this, socket] {
        Client *c = clientFor(socket);
        if (c && !c->authed && !c->closing) {
            c->deadline = 0;
            reject(*c);
        }
    });
    m_connections.push_back(std::move(client));

    connect(socket, &QWebSocket::textMessageReceived, this,
            [this, socket](const QString &message) { handle(message.toUtf8(), socket); });
    connect(socket, &QWebSocket::binaryMessageReceived, this,
            [this, socket](const QByteArray &message) { handle(message, socket); });
    // Queued: a close the host makes itself may report at once, while the
    // host still walks its connections.
    connect(socket, &QWebSocket::disconnected, this, [this, socket] { drop(socket); }, Qt::QueuedConnection);
    // Queued, so it runs after the WebSocket has read what arrived: what it
    // left is a frame still arriving.
    if (transport) {
        connect(
            transport, &QIODevice::readyRead, this,
            [this, socket] {
                if (Client *c = clientFor(socket))
                    noteFrameProgress(*c);
            },
            Qt::QueuedConnection);
    }
}

void CompanionHost::noteFrameProgress(Client &client)
{
    if (client.closing || !client.transport)
        return;
    if (client.transport->bytesAvailable() == 0) {
        client.frameStartedAt.reset();
        return;
    }
    if (client.frameStartedAt)
        return;
    client.frameStartedAt = Clock::current()->monotonic();
    if (client.frameCheck)
        Clock::current()->cancel(client.frameCheck);
    QWebSocket *socket = client.connection;
    client.frameCheck = Clock::current()->schedule(frameDeadline, socket, [this, socket] { checkFrame(socket); });
}

void CompanionHost::checkFrame(QWebSocket *socket)
{
    Client *client = clientFor(socket);
    if (!client)
        return;
    client->frameCheck = 0;
    if (client->closing || !client->frameStartedAt || !client->transport)
        return;
    if (client->transport->bytesAvailable() == 0) {
        client->frameStartedAt.reset();
        return;
    }
    // A few seconds a frame, and more as more of it has come.
    const Clock::Duration allowed =
        frameDeadline + Clock::Duration(client->transport->bytesAvailable() * 1000 / frameBytesPerSecond);
    const Clock::Duration elapsed = Clock::current()->monotonic() - *client->frameStartedAt;
    if (elapsed >= allowed) {
        closeConnection(*client, CloseMode::abort);
        return;
    }
    client->frameCheck =
        Clock::current()->schedule(allowed - elapsed, socket, [this, socket] { checkFrame(socket); });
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
        if (other->frameStartedAt && (!stalled || *other->frameStartedAt < *stalled->frameStartedAt))
            stalled = other.get();
    }
    return stalled ? stalled : oldest;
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
