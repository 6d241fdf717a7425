#include "companion/CompanionHost.h"

#include "platform/DescriptorLimit.h"
#include "platform/SocketCounters.h"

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
constexpr Clock::Duration descriptorListing{1000};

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
    // listed at most once a second, not for every connection (on the
    // monotonic clock: a wall clock set back would stop the count).
    const Clock::Duration now = Clock::current()->monotonic();
    if (m_otherDescriptors < 0 || !m_otherDescriptorsAt || now - *m_otherDescriptorsAt >= descriptorListing) {
        const long open = DescriptorLimit::openCount();
        if (open < 0)
            return std::numeric_limits<long>::max();
        m_otherDescriptors = std::max(0L, open - ownDescriptors());
        m_otherDescriptorsAt = now;
    }
    return limit - m_otherDescriptors - ownDescriptors();
}

QList<CompanionHost::Place> CompanionHost::unauthenticatedPlaces() const
{
    QList<Place> places;
    places.reserve(m_upgrading.size() + qsizetype(m_connections.size()));
    for (qsizetype i = 0; i < m_upgrading.size(); ++i)
        places.append({{m_upgrading[i].key, m_upgrading[i].acceptedAt}, i, nullptr});
    // A connection waiting for its device's sign-in turn has proved its
    // secret: it holds no stranger's place.
    for (const auto &client : m_connections) {
        if (!client->authed && !client->closing && !client->waitingTurn)
            places.append({{client->peer, client->steppedAt}, -1, client.get()});
    }
    return places;
}

PeerStanding CompanionHost::standing(const PeerKey &peer, Clock::Duration now) const
{
    const bool trusted = m_trust.isTrusted(peer);
    return {m_peers.places(peer, trusted, now), m_peers.penalty(peer, now), trusted};
}

void CompanionHost::penalizeGivenUp(const PeerKey &peer, Clock::Duration steppedAt)
{
    // Not when it went in its first round trips after its last step: it
    // had no time to say anything.
    const Clock::Duration now = Clock::current()->monotonic();
    if (now - steppedAt >= settling)
        m_peers.penalize(peer, now);
}

void CompanionHost::giveUp(const Place &place)
{
    if (place.client) {
        // Its drop counts against its address, unless it was given up in
        // its first round trips.
        place.client->givenUp = true;
        closeConnection(*place.client, CloseMode::abort);
        return;
    }
    const Upgrading gone = m_upgrading.takeAt(place.upgrade);
    penalizeGivenUp(gone.key, gone.acceptedAt);
    if (gone.socket) {
        gone.socket->disconnect(this);
        gone.socket->abort();
        gone.socket->deleteLater();
    }
}

void CompanionHost::admitDescriptor(qintptr descriptor, const QHostAddress &peer)
{
    // The newcomer's share was drawn on the accepting thread; what is left
    // is a small cost for the places, and a refused connection is closed
    // before any object is made for it (and costs its address nothing).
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
    const PlacePolicy::Verdict verdict =
        m_places.decide(held, key, capacity, [&](const PeerKey &peer) { return standing(peer, now); });
    if (verdict.kind == PlacePolicy::Verdict::Kind::refuse) {
        refuse(descriptor);
        return;
    }
    if (verdict.kind == PlacePolicy::Verdict::Kind::displace)
        giveUp(places.at(verdict.place));

    auto *socket = new CountedSocket(this);
    socket->setPace(m_bulkPace);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        refuse(descriptor);
        return;
    }
    // What the socket takes from the system at a time: the largest frame
    // allowed, no more (a flood waits in the system, not in the process).
    socket->setReadBufferSize(qint64(preAuthMessageLimit) + maxFrameHeader);
    // Connected before the WebSocket's own reader: every byte is seen here
    // before the reader takes it.
    auto incoming = std::make_shared<Incoming>();
    incoming->budget = FrameBudget({preAuthFrames, preAuthStreamBytes, double(frameBurst), double(framesPerSecond),
                                    double(byteBurst), double(bytesPerSecond), frameCharge});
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
    if (upgraded.socket)
        upgraded.socket->setReadBufferSize(qint64(preAuthMessageLimit) + maxFrameHeader);

    auto client = std::make_unique<Client>();
    client->connection = socket;
    client->transport = upgraded.socket;
    client->peer = upgraded.key;
    client->serial = ++m_lastSerial;
    // The time to authenticate runs from the TCP connection on, upgrade
    // included.
    client->acceptedAt = upgraded.acceptedAt;
    client->steppedAt = Clock::current()->monotonic();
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
    if (made.transport) {
        made.wroteAt = made.steppedAt;
        connect(made.transport, &QIODevice::bytesWritten, this, [this, serial = made.serial] { wrote(serial); });
    }
    startFollowing(made);
}

} // namespace quelvar
