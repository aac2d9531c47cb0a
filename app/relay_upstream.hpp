#pragma once
// The relay's outgoing exchange with the service: one request, one streamed reply.
// relay_upstream_posix.cpp (Beast, OpenSSL) and relay_upstream_win.cpp (WinHTTP)
// implement it. Neither follows any proxy setting: service calls must reach the
// service directly while the system proxy points at the engine.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/http.hpp"

namespace velkora::relay {

// The service origin, taken apart once.
struct Origin {
    std::string scheme;      // "http" or "https"
    std::string host;        // name or address, without IPv6 brackets
    std::string port;        // always set: "80"/"443" when the origin names none
    std::string hostHeader;  // host[:port] as the origin writes it
    std::string path;        // usually empty
    std::string query;       // usually empty
};
std::expected<Origin, std::string> parseOrigin(std::string_view origin);

// A blocked service usually drops packets rather than refusing: without limits a
// call (and the page waiting on it) would wait for ever.
inline constexpr std::chrono::milliseconds kConnectLimit{10'000};   // connecting, TLS included
inline constexpr std::chrono::milliseconds kProgressLimit{30'000};  // sending or receiving no byte

struct UpstreamConfig {
    Origin origin;
    // Extra trusted certificates (PEM file) beside the system's; empty in the
    // program, set by tests that run their own certificate authority.
    std::string caFile;
    // The program keeps these; tests shorten them.
    std::chrono::milliseconds connectLimit = kConnectLimit;
    std::chrono::milliseconds progressLimit = kProgressLimit;
};

// The request as it goes out: headers already rewritten.
struct Outgoing {
    std::string method;
    std::string target;  // path and query on the origin
    std::vector<http::Header> headers;  // no framing headers
    bool hasBody = false;
    std::optional<std::uint64_t> bodyLength;  // nullopt with a body: send it chunked
};

struct UpstreamReply {
    int status = 0;
    std::vector<http::Header> headers;   // as received, framing headers included
    std::optional<std::uint64_t> length;  // nullopt: unknown
};

struct UpstreamIO {
    // Reads the next piece of the request body; 0 at its end.
    std::function<std::expected<std::size_t, std::string>(char*, std::size_t)> readBody;
    // Called once with the reply head, then with each piece of the body; false stops the exchange.
    std::function<bool(UpstreamReply&)> onHead;  // may change the reply's headers
    std::function<bool(std::string_view)> onBody;
};

// Runs one exchange. An error after onHead means the reply was cut.
std::expected<void, std::string> upstreamExchange(const UpstreamConfig& config, const Outgoing& request,
                                                  const UpstreamIO& io);

}  // namespace velkora::relay
