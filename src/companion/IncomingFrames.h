#pragma once

#include <QByteArrayView>
#include <QtGlobal>

namespace quelvar {

// Follows the WebSocket frames a peer sends, from the bytes of its stream as
// they arrive, so that the host knows when a message is under way, how much
// of it has come and how many frames came, whatever the WebSocket reader
// keeps to itself: a frame's header it has taken while the payload is still
// to come, or the frames of a message sent in fragments.
//
// What holds:
//  - Only frame headers are read; a payload is counted, never looked at.
//  - Every frame counts once, when its header is complete: data frames,
//    control frames and empty fragments alike.
//  - What a message has brought is the payload of its own data frames:
//    headers, empty fragments and the control frames between fragments add
//    nothing to it.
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
    // Payload bytes of the message under way so far.
    qint64 messageBytes() const { return m_messageBytes; }
    // Frames whose header has come, of any kind; of them, control frames.
    quint64 framesBegun() const { return m_framesBegun; }
    quint64 controlFramesBegun() const { return m_controlFramesBegun; }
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
    quint64 m_framesBegun = 0;
    quint64 m_controlFramesBegun = 0;
};

} // namespace quelvar
