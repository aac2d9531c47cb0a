#pragma once
// The single-instance handshake of a second start with the instance that holds the port.
#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace velkora {

// A POST of "[]" (application/json) to http://<address><path>; the whole exchange
// (connect, send, head and body) within `limit`. An error when no HTTP answer came;
// a body whose reading failed is returned as far as it was read.
struct BridgeAnswer {
    int status = 0;
    std::string body;
};
std::expected<BridgeAnswer, std::string> postBridge(const std::string& address, std::string_view path,
                                                    std::chrono::milliseconds limit);

// Talks to the instance on `address`. True: keep trying to claim the port (nothing
// answered, or another build was asked to quit). False: a running instance of this
// same build stays in charge; `shown` tells whether it acknowledged "show".
bool takeOver(const std::string& address, bool& shown);

// The answered text as it goes into the log: control characters escaped, so it
// stays one line.
std::string printable(std::string_view text);

}  // namespace velkora
