#include "app/takeover.hpp"

#include <cstdio>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "platform/log.hpp"
#include "velkora/build_settings.hpp"

namespace velkora {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bh = boost::beast::http;
using tcp = asio::ip::tcp;

std::expected<BridgeAnswer, std::string> postBridge(const std::string& address, std::string_view path,
                                                    std::chrono::milliseconds limit) {
    auto colon = address.rfind(':');
    if (colon == std::string::npos) return std::unexpected("bad address " + address);
    beast::error_code ec;
    auto ip = asio::ip::make_address(address.substr(0, colon), ec);
    if (ec) return std::unexpected("bad address " + address);
    unsigned long port = std::strtoul(address.c_str() + colon + 1, nullptr, 10);
    tcp::endpoint ep(ip, static_cast<unsigned short>(port));

    asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    bh::request<bh::string_body> req(bh::verb::post, std::string(path), 11);
    req.set(bh::field::host, address);
    req.set(bh::field::content_type, "application/json");
    req.body() = "[]";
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
    return BridgeAnswer{static_cast<int>(parser.get().result_int()), parser.get().body()};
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

bool takeOver(const std::string& address, bool& shown) {
    constexpr auto limit = std::chrono::seconds(2);
    auto build = postBridge(address, "/bridge/build", limit);
    if (!build) return true;  // not a working instance, or one that is going away: wait for the port
    if (build->status == 200 && build->body == settings::buildStamp) {
        if (postBridge(address, "/bridge/show", limit)) shown = true;
        return false;
    }
    log("replacing running build", printable(build->body), "with", settings::buildStamp);
    postBridge(address, "/bridge/quit", limit);
    return true;
}

}  // namespace velkora
