// Placeholder for builds whose OS has no relay upstream yet (Windows until its
// WinHTTP side lands): every relayed call fails, so the page sees 502.
#include "app/relay_upstream.hpp"

namespace velkora::relay {

std::expected<void, std::string> upstreamExchange(const UpstreamConfig&, const Outgoing&, const UpstreamIO&) {
    return std::unexpected(std::string("no outgoing HTTP on this system yet"));
}

}  // namespace velkora::relay
