#pragma once

#include <QByteArrayView>
#include <QtGlobal>

namespace quelvar {

// Follows the WebSocket frames a peer sends, from the bytes of its stream as
// they arrive, so that the host knows when a message is under way and how
// much of it has come, whatever the WebSocket reader keeps to itself: a
// frame's header it has taken while the payload is still to come, or the
// frames of a message sent in fragments. Reads only frame headers; a
// payload is counted, never looked at.
class IncomingFrames {
public:
    // The next bytes of the stream, in order.
    void take(QByteArrayView bytes);
    // The next `count` bytes of the stream when they all belong to the
    // payload of the current frame (count <= payloadLeft()).
    void skip(qint64 count);
    // Bytes of the current frame's payload still to come.
    qint64 payloadLeft() const { return m_payloadLeft; }

    // Whether the stream stands inside a message: a frame has begun and not
    // ended, or a message sent in fragments has not had its last one.
    bool underWay() const { return m_headerSize > 0 || m_inFrame || m_fragmented; }
    // Bytes of the message under way so far, headers and control frames
    // between its fragments included.
    qint64 messageBytes() const { return m_messageBytes; }
    // Data messages whose last frame has come.
    quint64 messagesEnded() const { return m_messagesEnded; }

private:
    void endFrame();

    // The header being read: its bytes so far and how long it is.
    unsigned char m_header[14] = {};
    int m_headerSize = 0;
    bool m_inFrame = false;
    bool m_final = false;
    bool m_control = false;
    qint64 m_payloadLeft = 0;
    bool m_fragmented = false;
    qint64 m_messageBytes = 0;
    quint64 m_messagesEnded = 0;
};

} // namespace quelvar
