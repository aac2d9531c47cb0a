#include "app/takeover.hpp"


#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "app/access_key.hpp"
#include "platform/interface_url.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "velkora/build_settings.hpp"

namespace velkora {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bh = boost::beast::http;
using tcp = asio::ip::tcp;

std::expected<BridgeAnswer, std::string> postBridge(const std::string& address, std::string_view path,
                                                    std::chrono::milliseconds limit,
                                                    const std::vector<std::pair<std::string, std::string>>& headers,
                                                    const std::string& body) {
    auto split = text::splitHostPort(address);
    if (!split || !split->hasPort) return std::unexpected("bad address " + address);
    auto port = text::portNumber(split->port);
    beast::error_code ec;
    auto ip = asio::ip::make_address(std::string(text::unbracketed(split->host)), ec);
    if (ec || !port) return std::unexpected("bad address " + address);
    tcp::endpoint ep(ip, *port);

    asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    bh::request<bh::string_body> req(bh::verb::post, std::string(path), 11);
    req.set(bh::field::host, address);
    req.set(bh::field::content_type, "application/json");
    for (const auto& [name, value] : headers) req.set(name, value);
    req.body() = body;
    req.prepare_payload();
    beast::flat_buffer buf;
    bh::response_parser<bh::string_body> parser;
    parser.body_limit(1024 * 1024);
    beast::error_code result;

    // One deadline for the whole exchange, not one per step.
    stream.expires_after(limit);
    stream.async_connect(ep, [&](beast::error_code e) {
        if (e) {
            result = e;
            return;
        }
        bh::async_write(stream, req, [&](beast::error_code e2, std::size_t) {
            if (e2) {
                result = e2;
                return;
            }
            bh::async_read(stream, buf, parser, [&](beast::error_code e3, std::size_t) { result = e3; });
        });
    });
    ioc.run();
    stream.close();
    if (!parser.is_header_done())
        return std::unexpected("post http://" + address + std::string(path) + ": " +
                               (result ? result.message() : std::string("no answer")));
    const auto& reply = parser.get();
    auto proof = reply.find(std::string(kProofHeader));
    return BridgeAnswer{static_cast<int>(reply.result_int()), reply.body(),
                        proof == reply.end() ? std::string() : std::string(proof->value())};
}

std::string printable(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c < 0x20 || c == 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else out += static_cast<char>(c);
    }
    return out;
}

bool ticketAddress(std::string_view address) {
    const std::string prefix = ticketURL("");
    if (!address.starts_with(prefix)) return false;
    auto ticket = address.substr(prefix.size());
    return ticket.size() == LaunchTickets::kBytes * 2 &&
           ticket.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

bool takeOver(const std::string& address, const std::filesystem::path& dataDir, bool& shown, std::string& openAt) {
    constexpr auto limit = std::chrono::seconds(2);
    // A fresh challenge: the holder answers it with the key, which never crosses
    // the connection, so a program that holds the port learns nothing from us.
    auto nonce = makeNonce();
    if (!nonce) {
        log("take-over:", nonce.error());
        return true;
    }
    auto build = postBridge(address, "/bridge/build", limit, {{std::string(kNonceHeader), *nonce}});
    if (!build) return true;  // not a working instance, or one that is going away: wait for the port
    // Read after the answer: the winner writes its key before it serves.
    auto key = readInstanceKey(dataDir);
    if (!key || !proofHolds(*key, *nonce, build->proof)) {
        // Not this user's instance: another user's, an old build, or a program that
        // took the port. It is neither asked to quit nor shown; we wait for the port
        // like for anything else that holds it.
        log("port held by another program");
        return true;
    }
    const std::vector<std::pair<std::string, std::string>> withKey{{std::string(kKeyHeader), *key}};
    if (build->status == 200 && build->body == settings::buildStamp) {
        // The desktop's token for this start (xdg-activation, or the older startup
        // notification): a Wayland compositor lets the running instance come forward
        // only with it.
        const char* token = std::getenv("XDG_ACTIVATION_TOKEN");
        if (!token || !*token) token = std::getenv("DESKTOP_STARTUP_ID");
        auto body = nlohmann::json::array({token ? token : ""}).dump();
        if (auto show = postBridge(address, "/bridge/show", limit, withKey, body)) {
            shown = true;
            // Without a window of its own the holder answers a ticket: the key stays
            // off the command line of the browser this start opens.
            if (show->status == 200 && ticketAddress(show->body)) openAt = show->body;
        }
        return false;
    }
    log("replacing running build", printable(build->body), "with", settings::buildStamp);
    postBridge(address, "/bridge/quit", limit, withKey);
    return true;
}

}  // namespace velkora
