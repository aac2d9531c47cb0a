#pragma once
// The relay's name lookup, within a time limit. glibc's getaddrinfo has no limit
// of its own beyond the resolver's retries (tens of seconds with a blocked DNS
// server and a few search domains) and cannot be cancelled, so it runs on a thread
// of its own and a caller that has waited long enough goes on without it.
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

namespace velkora::relay {

using Endpoints = std::vector<boost::asio::ip::tcp::endpoint>;
using Resolve = std::function<std::expected<Endpoints, std::string>(const std::string& host, const std::string& port)>;

// The system's resolver (getaddrinfo through Asio); an address needs no lookup.
std::expected<Endpoints, std::string> systemResolve(const std::string& host, const std::string& port);

// Lookups still running after their caller gave up are few: beyond this many at
// once, a new one fails at once rather than adding a thread.
inline constexpr std::size_t kLookupsAtOnce = 16;

// Lookups whose threads have not ended yet, whether or not anyone still waits.
std::size_t lookupsRunning();

// The endpoints, or "lookup HOST: ..." (the resolver's error, or "i/o timeout").
std::expected<Endpoints, std::string> lookupWithin(const std::string& host, const std::string& port,
                                                   std::chrono::milliseconds limit,
                                                   const Resolve& resolve = systemResolve);

}  // namespace velkora::relay
