#pragma once
// The single-instance handshake of a second start with the instance that holds the port.
#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velkora {

// A POST of "[]" (application/json) to http://<address><path>; the whole exchange
// (connect, send, head and body) within `limit`. An error when no HTTP answer came;
// a body whose reading failed is returned as far as it was read.
struct BridgeAnswer {
    int status = 0;
    std::string body;
    std::string proof;  // the holder's answer to a challenge, if it gave one
};
std::expected<BridgeAnswer, std::string> postBridge(const std::string& address, std::string_view path,
                                                    std::chrono::milliseconds limit,
                                                    const std::vector<std::pair<std::string, std::string>>& headers = {},
                                                    const std::string& body = "[]");

// Talks to the instance on `address`. Only a holder that proves it holds this
// user's key (the one in `instance-key` of `dataDir`) is believed, shown or asked
// to quit; the key itself goes out only after that proof. True: keep trying to
// claim the port (nothing answered, something else holds it, or another build was
// asked to quit). False: a running instance of this same build stays in charge;
// `shown` tells whether it acknowledged "show", and `openAt` is the address with a
// ticket it answered when it had no window to bring forward (empty otherwise).
bool takeOver(const std::string& address, const std::filesystem::path& dataDir, bool& shown, std::string& openAt);

// Whether `address` is the interface's address with a well-formed ticket.
bool ticketAddress(std::string_view address);

// The answered text as it goes into the log: control characters escaped, so it
// stays one line.
std::string printable(std::string_view text);

}  // namespace velkora
