// The traffic check with Asio and OpenSSL: one connection to the engine's HTTP inbound,
// CONNECT and TLS for an https probe, a plain proxied GET for an http one.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <openssl/ssl.h>

#include <algorithm>
#include <optional>

#include "engine/traffic_check.hpp"

namespace velkora {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Result = std::expected<void, std::string>;

std::string what(std::string_view step, const boost::system::error_code& ec) {
    return std::string(step) + ": " + ec.message();
}

std::string authority(const CheckTarget& t) {
    return (t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host) + ":" + t.port;
}

// The far end's reply head; a 5xx is what a proxy says when it reaches nothing.
template <class Stream>
asio::awaitable<Result> readAnswer(Stream& stream, std::string_view step) {
    boost::system::error_code ec;
    boost::beast::flat_buffer buf;
    http::response_parser<http::empty_body> reply;
    reply.skip(true);  // the head is the answer
    co_await http::async_read_header(stream, buf, reply, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(what(step, ec));
    int status = static_cast<int>(reply.get().result_int());
    if (status >= 500) co_return std::unexpected(std::string(step) + ": status " + std::to_string(status));
    co_return Result{};
}

// The Host header's form: the port only when it is not the scheme's own.
std::string hostHeader(const CheckTarget& t) {
    if (t.port != (t.tls ? "443" : "80")) return authority(t);
    return t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host;
}

template <class Stream>
asio::awaitable<Result> sendGet(Stream& stream, const std::string& target, const CheckTarget& t) {
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, hostHeader(t));
    req.set(http::field::user_agent, "VELKORA VPN");
    req.set(http::field::connection, "close");
    boost::system::error_code ec;
    co_await http::async_write(stream, req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(what("request", ec));
    co_return co_await readAnswer(stream, "answer");
}

asio::awaitable<Result> exchange(ssl::stream<tcp::socket>& stream, CheckTarget t, std::uint16_t proxyPort) {
    boost::system::error_code ec;
    auto& sock = stream.next_layer();
    co_await sock.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), proxyPort),
                                asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(what("engine inbound", ec));
    if (!t.tls) co_return co_await sendGet(sock, "http://" + hostHeader(t) + t.path, t);

    // The engine answers a CONNECT before it has reached anything: only the far end's
    // certificate and reply show that traffic passes.
    std::string connect = "CONNECT " + authority(t) + " HTTP/1.1\r\nHost: " + authority(t) + "\r\n\r\n";
    co_await asio::async_write(sock, asio::buffer(connect), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(what("connect request", ec));
    if (auto r = co_await readAnswer(sock, "connect"); !r) co_return r;

    SSL* native = stream.native_handle();
    SSL_set_tlsext_host_name(native, t.host.c_str());
    SSL_set1_host(native, t.host.c_str());
    co_await stream.async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(what("tls", ec));
    co_return co_await sendGet(stream, t.path, t);
}

}  // namespace

std::expected<void, std::string> checkTraffic(std::string_view url, std::uint16_t proxyPort,
                                              std::chrono::milliseconds limit, const std::atomic<bool>& cancel) {
    auto target = checkTarget(url);
    if (!target) return std::unexpected(target.error());
    ssl::context ctx(ssl::context::tls_client);
    boost::system::error_code ec;
    ctx.set_default_verify_paths(ec);
    if (ec) return std::unexpected(what("tls trust store", ec));
    ctx.set_verify_mode(ssl::verify_peer);

    asio::io_context io;
    ssl::stream<tcp::socket> stream(io, ctx);
    std::optional<Result> result;
    asio::co_spawn(io, exchange(stream, *target, proxyPort), [&](std::exception_ptr e, Result r) {
        result = e ? Result(std::unexpected("check failed")) : std::move(r);
    });
    // Run in short slices, so a disconnect ends the check at once.
    using Clock = std::chrono::steady_clock;
    constexpr std::chrono::milliseconds kSlice{50};
    const auto until = Clock::now() + limit;
    while (!result && !cancel.load() && Clock::now() < until)
        io.run_for(std::min<Clock::duration>(kSlice, until - Clock::now()));
    if (result) return *result;
    // Ends the exchange's pending steps; they finish with "aborted" before anything goes.
    stream.next_layer().close(ec);
    io.restart();
    io.run_for(std::chrono::seconds(1));
    return std::unexpected(cancel.load() ? "cancelled" : "no answer within " + std::to_string(limit.count()) + " ms");
}

}  // namespace velkora
