#include "companion/CompanionHost.h"

#include "core/BlockingWork.h"
#include "platform/FreeMemory.h"
#include "platform/SocketCounters.h"
#include "platform/SocketEnd.h"

#include <QWebSocket>
#include <QtEndian>

#include <algorithm>
#include <utility>

namespace quelvar {

using namespace protocol;

namespace {

// The header of a final WebSocket frame of the host's (never masked) with
// `size` bytes of payload.
QByteArray frameHeader(int opcode, qint64 size)
{
    QByteArray header;
    header.append(char(0x80 | opcode));
    if (size < 126) {
        header.append(char(size));
    } else if (size <= 0xFFFF) {
        header.append(char(126));
        header.append(char(size >> 8));
        header.append(char(size & 0xFF));
    } else {
        header.append(char(127));
        for (int shift = 56; shift >= 0; shift -= 8)
            header.append(char((size >> shift) & 0xFF));
    }
    return header;
}

} // namespace

void CompanionHost::giveMemoryBack()
{
    // Once the buffers have gone (a connection's object goes with the next
    // turn of the event loop), not more than once a second, and once more
    // a second after the last time it was asked for: what went meanwhile
    // (a full state sealed for a connection that has gone) goes back too.
    if (m_givingMemoryBack) {
        m_memoryBackAgain = true;
        return;
    }
    m_givingMemoryBack = true;
    Clock::current()->schedule(Clock::Duration(1000), this, [this] {
        BlockingWork::utilityQueue()->start([] { FreeMemory::giveBack(); });
        m_givingMemoryBack = false;
        if (std::exchange(m_memoryBackAgain, false))
            giveMemoryBack();
    });
}

qint64 CompanionHost::unread(Client &client)
{
    if (client.closing)
        return 0;
    const qint64 left = client.transport ? client.backlog.unread(client.transport->handed(), client.transport->bytesToWrite())
                                         : client.connection->bytesToWrite();
    return left + client.heldBytes;
}

bool CompanionHost::sendFrame(const QByteArray &bytes, Client &client)
{
    if (client.closing)
        return false;
    // A device that stopped reading would make the host buffer without
    // bound; it catches up with a sync when it comes back. It would not
    // read a closing handshake either. What it is taking now, and what is
    // handed over now, are not what it left.
    if (unread(client) > m_options.maxBacklogBytes) {
        closeConnection(client, CloseMode::abort);
        giveMemoryBack();
        return false;
    }
    // All of them together: a device that stops reading gives way, one
    // that reads does not (the frame handed over now is already counted
    // when it is a full state).
    makeRoom(0, nullptr);
    if (client.closing)
        return false;
    if (!client.transport) {
        client.connection->sendTextMessage(QString::fromUtf8(bytes));
        return true;
    }
    // Written as one text frame straight to the socket, without a copy:
    // the WebSocket would take the text as UTF-16 and back, copies of a
    // full state's size on the GUI thread. Its own frames (pongs) are
    // written whole too, and after this one, so none comes inside it.
    client.transport->write(frameHeader(0x1, bytes.size()));
    client.transport->writeShared(bytes);
    client.backlog.handedOver(client.transport->handed());
    return true;
}

qint64 CompanionHost::heldInAll() const
{
    qint64 total = 0;
    for (const auto &other : m_connections)
        if (!other->closing)
            total += other->connection->bytesToWrite() + other->heldBytes + other->reservedBytes;
    return total;
}

bool CompanionHost::fullStateUnsent(const Client &client)
{
    if (!client.transport)
        return client.connection->bytesToWrite() > 0;
    return client.transport->handed() - client.transport->bytesToWrite() < client.fullStateEnd;
}

bool CompanionHost::stalled(const Client &client) const
{
    if (client.closing || Clock::current()->monotonic() - client.wroteAt < stalledAfter)
        return false;
    if (!client.transport)
        return client.connection->bytesToWrite() > 0;
    // Only what the system was handed and its device has not taken: frames
    // held while a full state is sealed, and bytes the socket keeps back for
    // the pace, wait on the host, not on the device.
    return client.transport->bytesInSocketBuffer() > 0
           || SocketCounters::bytesUnsent(client.transport->socketDescriptor()).value_or(0) > 0;
}

bool CompanionHost::makeRoom(qint64 needed, const Client *except)
{
    bool flushed = false;
    while (heldInAll() + needed > m_options.maxTotalBacklogBytes) {
        // A socket writes when the event loop turns: first each hands the
        // system what it takes now.
        if (!flushed) {
            flushed = true;
            for (const auto &other : m_connections)
                if (!other->closing && other->connection->bytesToWrite() > 0)
                    other->connection->flush();
            continue;
        }
        // Then the stalled device that left the most untaken, in the
        // process and in the system.
        Client *largest = nullptr;
        qint64 largestUntaken = -1;
        for (const auto &other : m_connections) {
            if (other.get() == except || !stalled(*other))
                continue;
            const qint64 untaken =
                unread(*other)
                + (other->transport
                       ? SocketCounters::bytesUnacknowledged(other->transport->socketDescriptor()).value_or(0)
                       : 0);
            if (untaken > largestUntaken) {
                largest = other.get();
                largestUntaken = untaken;
            }
        }
        if (!largest)
            return false;
        if (largest->heldBytes > 0) {
            dropHeld(*largest);
            continue;
        }
        closeConnection(*largest, CloseMode::abort);
        giveMemoryBack();
    }
    return true;
}

void CompanionHost::wrote(quint64 serial)
{
    Client *client = clientWithSerial(serial);
    if (!client || client->closing)
        return;
    client->wroteAt = Clock::current()->monotonic();
    // Its full state gone: its next one may go; drained: others may find
    // room.
    if (client->connection->bytesToWrite() == 0 || (client->fullStateWaiting && !fullStateUnsent(*client)))
        retryWaitingFullStates();
}

void CompanionHost::retryWaitingFullStates()
{
    // Once what reported the write has returned: a socket reports writes at
    // once when the host flushes it, in the middle of making room for a
    // full state or of walking the connections.
    if (m_retryingWaiting || std::none_of(m_connections.cbegin(), m_connections.cend(), [](const auto &client) {
            return client->fullStateWaiting && !client->closing;
        }))
        return;
    m_retryingWaiting = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_retryingWaiting = false;
            sendWaitingFullStates();
        },
        Qt::QueuedConnection);
}

void CompanionHost::sendWaitingFullStates()
{
    // By serial: a full state sent may close other connections.
    std::vector<quint64> waiting;
    for (const auto &client : m_connections)
        if (client->fullStateWaiting && !client->closing)
            waiting.push_back(client->serial);
    for (const quint64 serial : waiting)
        if (Client *client = clientWithSerial(serial); client && client->fullStateWaiting)
            requestFullState(*client);
}

bool CompanionHost::sendSealed(const QByteArray &plaintext, Client &client, FrameKind kind)
{
    if (client.closing)
        return false;
    // Dropped frames leave a gap that the next full state fills: what
    // would follow the gap waits for it.
    if (kind == FrameKind::session && client.staleUntilFullState)
        return true;
    if (client.sealing) {
        const bool fits = client.heldFrames.size() < maxHeldFrames
                          && unread(client) + plaintext.size() <= m_options.maxBacklogBytes;
        if (!fits) {
            dropHeld(client);
            return true;
        }
        client.heldFrames.append(plaintext);
        client.heldBytes += plaintext.size();
        return true;
    }
    if (!client.cipher) {
        closeConnection(client);
        return false;
    }
    TransportResult sealed = client.cipher->seal(plaintext);
    if (!sealed.ok()) {
        closeConnection(client);
        return false;
    }
    return sendFrame(sealed.bytes, client);
}

void CompanionHost::dropHeld(Client &client)
{
    // Only frames of sessions wait while a full state is sealed (the
    // device's messages wait with them), so a full state covers them all.
    client.heldFrames.clear();
    client.heldBytes = 0;
    client.staleUntilFullState = true;
}

void CompanionHost::reject(Client &client)
{
    if (client.closing)
        return;
    client.connection->sendTextMessage(QStringLiteral(R"({"type":"authFail"})"));
    closeConnection(client);
}

void CompanionHost::closeConnection(Client &client, CloseMode mode, const QString &reason)
{
    if (client.closing)
        return;
    client.closing = true;
    client.pendingCiphers.clear();
    switch (mode) {
    case CloseMode::abort:
        client.connection->abort();
        break;
    case CloseMode::close:
        client.connection->close();
        break;
    case CloseMode::refuse:
        closeForBound(client, reason);
        break;
    }
    refreshClientCount();
}

void CompanionHost::closeForBound(Client &client, const QString &reason)
{
    CountedSocket *transport = client.transport;
    if (!transport) {
        client.connection->close(QWebSocketProtocol::CloseCodePolicyViolated, reason);
        return;
    }
    // The close frame follows what was sent before it. Closing the socket
    // with the device's bytes still unread would reset the connection and
    // could lose the frame on the device's side: the host stops sending,
    // throws away what still comes (the WebSocket reader takes none of it),
    // and lets the connection go once the device closes, or after
    // `refusalLinger`.
    const QByteArray why = reason.toUtf8().left(123);
    QByteArray frame = frameHeader(0x8, 2 + why.size());
    const quint16 code = qToBigEndian<quint16>(QWebSocketProtocol::CloseCodePolicyViolated);
    frame.append(reinterpret_cast<const char *>(&code), 2);
    frame.append(why);
    client.refused = true;
    transport->skip(transport->bytesAvailable());
    transport->write(frame);
    const auto stopWhenSent = [transport] {
        if (transport->bytesToWrite() == 0 && !SocketEnd::stopSending(transport->socketDescriptor()))
            transport->abort();
    };
    connect(transport, &QIODevice::bytesWritten, transport, stopWhenSent);
    transport->flush();
    stopWhenSent();
    QPointer<QWebSocket> socket = client.connection;
    Clock::current()->schedule(refusalLinger, socket, [socket] {
        if (socket)
            socket->abort();
    });
}


} // namespace quelvar
