#include "companion/CompanionHost.h"

#include "platform/SocketCounters.h"

#include <QTcpSocket>
#include <QWebSocket>

namespace quelvar {

namespace {

// Bytes taken from the system so far; read again a few times when data
// keeps arriving while it is counted.
std::optional<qint64> bytesTaken(const QTcpSocket &transport)
{
    for (int attempt = 0; attempt < 4; ++attempt)
        if (const auto taken = SocketCounters::bytesTaken(transport.socketDescriptor()))
            return taken;
    return std::nullopt;
}

} // namespace

void CompanionHost::startFollowing(Client &client)
{
    QTcpSocket *transport = client.transport;
    if (!transport || !client.incoming)
        return;
    // What the upgrade left unread is the stream's first frames. A stream
    // whose bytes cannot be counted cannot be held to its budget: it is
    // closed (a device connects again).
    const std::optional<qint64> taken = bytesTaken(*transport);
    if (!taken) {
        closeConnection(client, CloseMode::abort);
        return;
    }
    IncomingStream &incoming = *client.incoming;
    incoming.following = true;
    incoming.taken = *taken;
    const qint64 available = transport->bytesAvailable();
    if (available > 0)
        incoming.frames.take(transport->peek(available));
    if (!countIncoming(client, available))
        return;
    messageProgress(client, incoming.frames.underWay());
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
    if (client && client->refused) {
        // Its close frame is on its way: what still comes is not read.
        transport->skip(transport->bytesAvailable());
        return;
    }
    if (!client || client->closing || !client->incoming || !client->incoming->following)
        return;
    IncomingStream &incoming = *client->incoming;
    // The bytes that came since the last look lie at the end of what is
    // still unread. When some were read unseen, or cannot be counted, the
    // stream cannot be followed any longer: its frames would go uncounted,
    // so the connection is closed.
    const std::optional<qint64> taken = bytesTaken(*transport);
    const qint64 available = transport->bytesAvailable();
    const qint64 fresh = taken ? *taken - incoming.taken : -1;
    if (!taken || fresh < 0 || fresh > available) {
        incoming.following = false;
        closeConnection(*client, CloseMode::abort);
        return;
    }
    incoming.taken = *taken;
    if (fresh <= incoming.frames.payloadLeft()) {
        incoming.frames.skip(fresh);
    } else {
        const QByteArray unread = transport->peek(available);
        incoming.frames.take(QByteArrayView(unread).sliced(available - fresh));
    }
    if (!countIncoming(*client, fresh))
        return;
    messageProgress(*client, incoming.frames.underWay());
}

bool CompanionHost::countIncoming(Client &client, qint64 bytes)
{
    // Runs before the WebSocket reader takes the bytes: a connection over
    // its budget is closed, and the reader answers none of what put it
    // over. What it answered before goes first, then the close frame.
    IncomingStream &incoming = *client.incoming;
    const qint64 frames = qint64(incoming.frames.framesBegun() - incoming.framesCounted);
    const qint64 control = qint64(incoming.frames.controlFramesBegun() - incoming.controlFramesCounted);
    incoming.framesCounted = incoming.frames.framesBegun();
    incoming.controlFramesCounted = incoming.frames.controlFramesBegun();
    if (incoming.budget.spend(frames, control, bytes, Clock::current()->monotonic()))
        return true;
    closeConnection(client, CloseMode::refuse, QStringLiteral("over the frame budget"));
    return false;
}

void CompanionHost::messageDelivered(Client &client)
{
    // The stream has shown the message's end already; a reader that
    // delivers a message the stream did not show is out of step with it,
    // and what it reads is no longer counted.
    if (!client.incoming || !client.incoming->following)
        return;
    if (++client.incoming->delivered > client.incoming->frames.messagesEnded()) {
        client.incoming->following = false;
        closeConnection(client, CloseMode::abort);
    }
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
    if (client->closing || !client->messageStartedAt || !client->incoming)
        return;
    // A few seconds a message, and more as more of its payload has come:
    // headers, empty fragments and control frames add nothing.
    const qint64 received = client->incoming->frames.messageBytes();
    const Clock::Duration allowed = frameDeadline + Clock::Duration(received * 1000 / frameBytesPerSecond);
    const Clock::Duration elapsed = Clock::current()->monotonic() - *client->messageStartedAt;
    if (elapsed >= allowed) {
        closeConnection(*client, CloseMode::refuse, QStringLiteral("a message took too long"));
        return;
    }
    client->messageCheck =
        Clock::current()->schedule(allowed - elapsed, socket, [this, socket] { checkMessage(socket); });
}

} // namespace quelvar
