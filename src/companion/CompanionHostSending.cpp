#include "companion/CompanionHost.h"

#include "core/BlockingWork.h"
#include "platform/FreeMemory.h"
#include "platform/SocketCounters.h"

#include <QWebSocket>

namespace quelvar {

using namespace protocol;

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
    // All of them together, what waits in the process (the frames devices
    // are taking included, the one handed over now not): a socket writes
    // when the event loop turns, so first each socket hands the system
    // what it takes now; then the device that left the most untaken, in
    // the process behind the frame it is taking and in the system, gives
    // up the frames held for it, or its connection.
    const auto waitingInAll = [this] {
        qint64 total = 0;
        for (const auto &other : m_connections)
            if (!other->closing)
                total += other->connection->bytesToWrite() + other->heldBytes;
        return total;
    };
    bool flushed = false;
    while (waitingInAll() > m_options.maxTotalBacklogBytes) {
        if (!flushed) {
            flushed = true;
            for (const auto &other : m_connections)
                if (!other->closing && other->connection->bytesToWrite() > 0)
                    other->connection->flush();
            continue;
        }
        Client *largest = nullptr;
        qint64 largestUntaken = -1;
        for (const auto &other : m_connections) {
            if (other->closing || other->connection->bytesToWrite() + other->heldBytes == 0)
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
            break;
        if (largest->heldBytes > 0) {
            dropHeld(*largest);
            continue;
        }
        closeConnection(*largest, CloseMode::abort);
        giveMemoryBack();
        if (largest == &client)
            return false;
    }
    client.connection->sendTextMessage(QString::fromUtf8(bytes));
    if (client.transport)
        client.backlog.handedOver(client.transport->handed());
    return true;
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

void CompanionHost::closeConnection(Client &client, CloseMode mode)
{
    if (client.closing)
        return;
    client.closing = true;
    client.pendingCiphers.clear();
    if (mode == CloseMode::abort)
        client.connection->abort();
    else
        client.connection->close();
    refreshClientCount();
}


} // namespace quelvar
