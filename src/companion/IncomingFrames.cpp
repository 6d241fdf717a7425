#include "companion/IncomingFrames.h"

#include <algorithm>

namespace quelvar {

namespace {

// The header's length once its first two bytes are known: the extended
// payload length and the mask follow them.
int headerLength(const unsigned char *header)
{
    const int length = header[1] & 0x7F;
    const int extended = length == 126 ? 2 : (length == 127 ? 8 : 0);
    const int mask = (header[1] & 0x80) ? 4 : 0;
    return 2 + extended + mask;
}

qint64 payloadLength(const unsigned char *header)
{
    const int length = header[1] & 0x7F;
    if (length < 126)
        return length;
    quint64 value = 0;
    const int bytes = length == 126 ? 2 : 8;
    for (int i = 0; i < bytes; ++i)
        value = (value << 8) | header[2 + i];
    // The top bit is not allowed; the reader refuses such a frame anyway.
    return qint64(value & 0x7FFFFFFFFFFFFFFFull);
}

} // namespace

void IncomingFrames::take(QByteArrayView bytes)
{
    qsizetype at = 0;
    while (at < bytes.size()) {
        if (m_inFrame) {
            const qint64 part = std::min<qint64>(m_payloadLeft, bytes.size() - at);
            skip(part);
            at += part;
            continue;
        }
        m_header[m_headerSize++] = static_cast<unsigned char>(bytes[at++]);
        if (m_headerSize < 2 || m_headerSize < headerLength(m_header))
            continue;
        m_final = (m_header[0] & 0x80) != 0;
        m_control = (m_header[0] & 0x08) != 0;
        m_payloadLeft = payloadLength(m_header);
        m_headerSize = 0;
        m_inFrame = true;
        ++m_framesBegun;
        if (m_control)
            ++m_controlFramesBegun;
        if (m_payloadLeft == 0)
            endFrame();
    }
}

void IncomingFrames::skip(qint64 count)
{
    if (count <= 0)
        return;
    m_payloadLeft -= count;
    if (!m_control)
        m_messageBytes += count;
    if (m_payloadLeft == 0)
        endFrame();
}

void IncomingFrames::endFrame()
{
    m_inFrame = false;
    if (m_control) {
        // A control frame may come between a message's fragments; alone, it
        // is no message.
        if (!m_fragmented)
            m_messageBytes = 0;
        return;
    }
    if (m_final) {
        m_fragmented = false;
        m_messageBytes = 0;
        ++m_messagesEnded;
    } else {
        m_fragmented = true;
    }
}

} // namespace quelvar
