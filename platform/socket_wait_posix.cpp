/*
 * Bounds a wait on one socket with poll, and wakes waiting threads by shutting the connection
 * down.
 */
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "platform/socket_wait.hpp"

namespace velkora::platform {

SocketWait waitSocket(SocketHandle socket, bool forWrite, std::chrono::milliseconds limit) {
    // A fixed deadline keeps repeated interruptions from stretching the wait: each retry gets only
    // the time left.
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd p{static_cast<int>(socket), static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
        // A negative timeout would make poll wait forever, so a passed deadline becomes 0, an
        // immediate check.
        int n = ::poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
        if (n > 0) return SocketWait::Ready;  // readable, writable, closed or failed: the next call tells
        if (n == 0) return SocketWait::TimedOut;
        if (errno != EINTR) return SocketWait::Failed;
    }
}

void shutdownSocket(SocketHandle socket) { (void)::shutdown(static_cast<int>(socket), SHUT_RDWR); }

}  // namespace velkora::platform
