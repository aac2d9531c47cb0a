#pragma once
// The API relay: "/api/app/…" calls of the page go to the service origin, with the
// request and reply streamed through.
#include <expected>
#include <string>

#include "app/http.hpp"
#include "app/relay_upstream.hpp"

namespace velkora {

// Builds the relay for an origin already taken apart.
http::StreamHandler makeRelay(const relay::UpstreamConfig& config);
// Builds the relay for an origin (scheme and host[:port]); an error when the origin
// cannot be used.
std::expected<http::StreamHandler, std::string> makeRelay(std::string_view origin);

namespace relay {
// Marks the relay's own failure to get any reply from the service (no connection,
// no name, TLS refused, time limit), so the page tells it from a 502 of the service
// itself and reads it as "no answer".
inline constexpr std::string_view kFailureHeader = "X-Velkora-Relay";
inline constexpr std::string_view kUnreachable = "unreachable";
// The reply for such a failure: 502, empty body, the mark above.
void writeUnreachable(http::Exchange& ex);

// The outgoing request: path and query joined onto the origin's, Host of the origin,
// no Origin or Referer, no hop-by-hop headers, the client's address in X-Forwarded-For.
Outgoing rewriteRequest(const Origin& origin, const http::Request& request, bool hasBody,
                        std::optional<std::uint64_t> bodyLength);
// Leaves out the reply's hop-by-hop and framing headers, the service's cookies and
// any mark of the relay's own failure (only the relay sets that).
void dropReplyHopByHop(std::vector<http::Header>& headers);
}  // namespace relay

}  // namespace velkora
