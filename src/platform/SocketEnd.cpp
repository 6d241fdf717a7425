/*
 * Half-closes a socket with shutdown() on Unix; on other systems it does nothing and returns
 * false.
 */
#include "platform/SocketEnd.h"

#if defined(Q_OS_UNIX)
#include <sys/socket.h>
#endif

namespace quelvar::SocketEnd {

bool stopSending(qintptr descriptor)
{
#if defined(Q_OS_UNIX)
    return ::shutdown(int(descriptor), SHUT_WR) == 0;
#else
    Q_UNUSED(descriptor);
    return false;
#endif
}

} // namespace quelvar::SocketEnd
