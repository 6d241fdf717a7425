#include "platform/SocketCounters.h"

#if defined(__linux__)
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#endif

#include <cstddef>

namespace quelvar::SocketCounters {

namespace {

// The kernel's send queue: the bytes the peer has not acknowledged, or of
// those the ones not sent yet.
enum class SendQueue { unacknowledged, unsent };

std::optional<qint64> sendQueue(qintptr descriptor, SendQueue part)
{
#if defined(__linux__)
    int queued = 0;
    if (::ioctl(int(descriptor), part == SendQueue::unsent ? SIOCOUTQNSD : SIOCOUTQ, &queued) != 0)
        return std::nullopt;
    return qint64(queued);
#else
    Q_UNUSED(descriptor);
    Q_UNUSED(part);
    return std::nullopt;
#endif
}

} // namespace

std::optional<qint64> bytesTaken(qintptr descriptor)
{
#if defined(__linux__)
    // Bytes received in order, less the ones still queued. Read the queue on
    // both sides of the count: bytes that arrive in between show there, and
    // the reading is taken again.
    for (int attempt = 0; attempt < 4; ++attempt) {
        int queuedBefore = 0;
        int queuedAfter = 0;
        tcp_info info{};
        socklen_t size = sizeof info;
        if (::ioctl(int(descriptor), SIOCINQ, &queuedBefore) != 0
            || ::getsockopt(int(descriptor), IPPROTO_TCP, TCP_INFO, &info, &size) != 0
            || ::ioctl(int(descriptor), SIOCINQ, &queuedAfter) != 0)
            return std::nullopt;
        // Kernels older than the count fill a shorter record.
        if (size < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received)
            return std::nullopt;
        if (queuedBefore == queuedAfter)
            return qint64(info.tcpi_bytes_received) - queuedAfter;
    }
    return std::nullopt;
#else
    Q_UNUSED(descriptor);
    return std::nullopt;
#endif
}

std::optional<qint64> bytesUnacknowledged(qintptr descriptor)
{
    return sendQueue(descriptor, SendQueue::unacknowledged);
}

std::optional<qint64> bytesUnsent(qintptr descriptor)
{
    return sendQueue(descriptor, SendQueue::unsent);
}

} // namespace quelvar::SocketCounters
