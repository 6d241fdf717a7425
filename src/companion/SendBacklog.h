#pragma once

// What a device has left unread of what the host sent it, on one
// connection: the bound on a connection's backlog is held against this (the
// bound on all connections together counts everything that waits).
//
// What holds:
//  - The frame a device is taking now (the oldest not yet wholly written to
//    the system) is not what it left unread, however large: a full state of
//    many megabytes that a reading device is taking does not count against
//    it, nor does the frame being handed over.
//  - Everything waiting behind that frame counts, in the host's buffer,
//    whoever wrote it (the WebSocket's own pongs too).
//  - It is counted from the socket's own figures: the bytes it was handed
//    (CountedSocket) and the bytes it still holds.

#include <QtGlobal>

#include <deque>

namespace quelvar {

class SendBacklog {
public:
    // A frame handed to the socket ends where the socket's count of bytes
    // handed to it now stands.
    void handedOver(qint64 end) { m_ends.push_back(end); }
    // Of `handed` bytes handed to the socket so far, `waiting` are still in
    // it: the bytes of them behind the frame the device is taking now.
    qint64 unread(qint64 handed, qint64 waiting);

private:
    // Where the frames not yet wholly written end, oldest first.
    std::deque<qint64> m_ends;
};

} // namespace quelvar
