#pragma once
// Who is at the other end of a loopback connection. The local server serves only
// processes of the user it runs as, and asks the system before it reads a byte:
// another user of the machine must not reach a single parser of ours.
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/socket_wait.hpp"

namespace velkora::platform {

struct TcpEndpoint {
    std::array<std::uint8_t, 16> address{};  // network order; IPv4 in the first four bytes
    bool v6 = false;
    std::uint16_t port = 0;
    bool operator==(const TcpEndpoint&) const = default;
};

// A connection as one of its sides sees it.
struct TcpEnds {
    TcpEndpoint local, remote;
};

// One TCP socket as the system lists it, seen from its own side.
struct TcpSocketRow {
    TcpEnds ends;
    std::uint64_t owner = 0;  // a user id (Linux) or a process id (Windows)
    bool held = false;        // false: no process holds it any more (closing, TIME_WAIT)
};

// The owner of the socket at the other end of `ours` (the accepted side's view),
// found among `rows`: nullopt when no held socket matches, or matching ones disagree.
std::optional<std::uint64_t> peerOwner(std::span<const TcpSocketRow> rows, const TcpEnds& ours);

// The decision: serve only when the peer's owner is found and `isUs` says it is
// this process's user. Everything else refuses.
bool admitPeer(std::span<const TcpSocketRow> rows, const TcpEnds& ours,
               const std::function<bool(std::uint64_t owner)>& isUs);

// The rows of /proc/net/tcp (v6 false) or /proc/net/tcp6, owners being user ids:
// on Linux, and on Linux under Wine. Lines that do not read as rows are skipped.
std::vector<TcpSocketRow> parseProcNetTcp(std::string_view text, bool v6);

// The two ends of a connected socket, as this side sees them.
std::optional<TcpEnds> tcpEnds(SocketHandle socket);

// True only when the system says the process at the other end of the accepted
// connection runs as this process's user. Any failure to find out is false.
bool peerIsOurUser(SocketHandle connection);

#ifdef _WIN32
// The system's TCP table with the owning process of each socket.
std::expected<std::vector<TcpSocketRow>, std::string> tcpTableRows(bool v6);
// Whether the process runs as the user this process runs as (its token's user SID).
bool processIsOurUser(std::uint32_t pid);
#else
// The kernel's socket diagnostics for the peer's socket of `ours` alone (one row,
// or an error such as "No such file or directory").
std::expected<std::vector<TcpSocketRow>, std::string> diagPeerRows(const TcpEnds& ours);
// Every row of /proc/net/tcp or tcp6, where the diagnostics cannot be asked.
std::expected<std::vector<TcpSocketRow>, std::string> procRows(bool v6);
#endif

}  // namespace velkora::platform
