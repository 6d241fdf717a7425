#pragma once

#include <QtGlobal>

#include <optional>

namespace quelvar::SocketCounters {

// How many bytes of a connected TCP socket's incoming stream the process has
// taken from the kernel so far: everything the peer sent that the kernel
// queued in order, less what still waits to be read. None where the system
// does not count it (then nobody can tell from outside which bytes a reader
// has taken).
std::optional<qint64> bytesTaken(qintptr descriptor);

// How many bytes written to a connected TCP socket the kernel still holds,
// sent or not, because the peer has not acknowledged them: a peer that stops
// reading fills this queue up to its bound. None where the system does not
// tell.
std::optional<qint64> bytesUnacknowledged(qintptr descriptor);

// Of those, the bytes the kernel has not sent yet: what waits for the peer to
// make room, as one that stops reading never does. None where the system does
// not tell.
std::optional<qint64> bytesUnsent(qintptr descriptor);

} // namespace quelvar::SocketCounters
