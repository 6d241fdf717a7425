#pragma once

#include <QtGlobal>

namespace quelvar::SocketEnd {

// Ends the sending half of a connected TCP socket: the peer reads what was
// sent, then the end of the stream, while the socket can still read what
// the peer sends. False where the system refused.
bool stopSending(qintptr descriptor);

} // namespace quelvar::SocketEnd
