/*
 * Turns the address that the socket calls fill in into the TcpEndpoint form of the table rows, so
 * that == can compare the two. Address bytes stay in network order, the port goes to host order,
 * and a family other than IPv4 or IPv6 gives nullopt.
 */
#pragma once
// A socket address as the owner lookups compare it, for both systems' lookups.

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstring>
#include <optional>

#include "platform/peer_owner.hpp"

namespace velkora::platform {

inline std::optional<TcpEndpoint> endpointOf(const sockaddr_storage& ss) {
    TcpEndpoint ep;
    if (ss.ss_family == AF_INET) {
        sockaddr_in in{};
        std::memcpy(&in, &ss, sizeof in);
        std::memcpy(ep.address.data(), &in.sin_addr, 4);
        ep.port = ntohs(in.sin_port);
        return ep;
    }
    if (ss.ss_family == AF_INET6) {
        sockaddr_in6 in6{};
        std::memcpy(&in6, &ss, sizeof in6);
        std::memcpy(ep.address.data(), &in6.sin6_addr, 16);
        ep.v6 = true;
        ep.port = ntohs(in6.sin6_port);
        return ep;
    }
    return std::nullopt;
}

}  // namespace velkora::platform
