#pragma once
// Waiting on a socket with a time limit, and waking whoever waits on one: what the
// local server needs to bound how long a connection may keep a thread.
#include <chrono>
#include <cstdint>

namespace velkora::platform {

// A socket as the system knows it (a descriptor, or a Windows SOCKET).
using SocketHandle = std::uintptr_t;

enum class SocketWait { Ready, TimedOut, Failed };

// Waits until the socket can be read (or written), has closed or failed, or the
// limit has passed.
SocketWait waitSocket(SocketHandle socket, bool forWrite, std::chrono::milliseconds limit);

// Ends both directions of a connection, so a thread waiting on it wakes at once;
// the socket itself stays open for its owner to close.
void shutdownSocket(SocketHandle socket);

}  // namespace velkora::platform
