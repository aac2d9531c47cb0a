/*
 * Bounds a wait on one socket with a single WSAPoll call, and wakes waiting threads by shutdown.
 */
#include <winsock2.h>

#include "platform/socket_wait.hpp"

namespace velkora::platform {

SocketWait waitSocket(SocketHandle socket, bool forWrite, std::chrono::milliseconds limit) {
    WSAPOLLFD p{};
    p.fd = static_cast<SOCKET>(socket);
    p.events = forWrite ? POLLWRNORM : POLLRDNORM;
    // A negative timeout would wait without end, so such limits become 0.
    int n = ::WSAPoll(&p, 1, limit.count() > 0 ? static_cast<INT>(limit.count()) : 0);
    if (n > 0) return SocketWait::Ready;
    if (n == 0) return SocketWait::TimedOut;
    return SocketWait::Failed;
}

void shutdownSocket(SocketHandle socket) { (void)::shutdown(static_cast<SOCKET>(socket), SD_BOTH); }

}  // namespace velkora::platform
