// The relay's outgoing exchange through Boost.Beast, with OpenSSL for https.
// Certificates are checked against the system's trusted roots and the host name.
// No proxy setting or proxy environment variable is read: the service is always
// reached directly.
#include "app/relay_upstream.hpp"

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace velkora::relay {
namespace {
namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace bh = boost::beast::http;
using tcp = asio::ip::tcp;

constexpr std::size_t kChunk = 64 * 1024;

std::string what(std::string_view step, const beast::error_code& ec) { return std::string(step) + ": " + ec.message(); }

// One TLS client context per trust setting, made on first use and shared (OpenSSL
// allows a context that is no longer changed to serve many connections at once).
std::expected<std::shared_ptr<ssl::context>, std::string> tlsContext(const std::string& caFile) {
    static std::mutex mu;
    static std::map<std::string, std::shared_ptr<ssl::context>> contexts;
    std::lock_guard lock(mu);
    if (auto it = contexts.find(caFile); it != contexts.end()) return it->second;
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    beast::error_code ec;
    ctx->set_default_verify_paths(ec);
    if (ec) return std::unexpected(what("tls trust store", ec));
    if (!caFile.empty()) {
        ctx->load_verify_file(caFile, ec);
        if (ec) return std::unexpected(what("tls trust file " + caFile, ec));
    }
    ctx->set_verify_mode(ssl::verify_peer);
    contexts.emplace(caFile, ctx);
    return ctx;
}

template <class Stream>
std::expected<void, std::string> exchangeOver(Stream& stream, const Outgoing& out, const UpstreamIO& io) {
    beast::error_code ec;
    bh::request<bh::buffer_body> req;
    req.version(11);
    req.method_string(out.method);
    req.target(out.target);
    for (const auto& h : out.headers) req.insert(h.name, h.value);
    if (out.hasBody) {
        if (out.bodyLength) req.content_length(*out.bodyLength);
        else req.chunked(true);
    }
    // One connection per call; the service may close it when it has answered.
    req.keep_alive(false);

    bh::request_serializer<bh::buffer_body> sr(req);
    bh::write_header(stream, sr, ec);
    if (ec) return std::unexpected(what("write", ec));
    if (out.hasBody) {
        std::array<char, kChunk> piece;
        for (;;) {
            auto got = io.readBody(piece.data(), piece.size());
            if (!got) return std::unexpected(got.error());
            req.body().data = *got ? piece.data() : nullptr;
            req.body().size = *got;
            req.body().more = *got > 0;
            bh::write(stream, sr, ec);
            if (ec == bh::error::need_buffer) ec = {};
            if (ec) return std::unexpected(what("write", ec));
            if (*got == 0) break;
        }
    }

    beast::flat_buffer buf;
    buf.reserve(kChunk);
    std::optional<bh::response_parser<bh::buffer_body>> parser;
    for (;;) {
        parser.emplace();
        parser->body_limit(boost::none);
        parser->header_limit(1024 * 1024);
        if (out.method == "HEAD") parser->skip(true);
        bh::read_header(stream, buf, *parser, ec);
        if (ec) return std::unexpected(what("read", ec));
        int status = static_cast<int>(parser->get().result_int());
        // Interim answers (103 Early Hints and the like) are not the reply.
        if (status >= 100 && status < 200 && status != 101) continue;
        break;
    }
    auto& msg = parser->get();
    UpstreamReply reply;
    reply.status = static_cast<int>(msg.result_int());
    for (const auto& f : msg) reply.headers.push_back({std::string(f.name_string()), std::string(f.value())});
    if (!parser->chunked() && parser->content_length()) reply.length = *parser->content_length();
    if (!io.onHead(reply)) return std::unexpected(std::string("client went away"));

    std::array<char, kChunk> piece;
    while (!parser->is_done()) {
        msg.body().data = piece.data();
        msg.body().size = piece.size();
        // read_some: pass on what has arrived, without waiting for a full piece.
        bh::read_some(stream, buf, *parser, ec);
        if (ec == bh::error::need_buffer) ec = {};
        // A service that ends a length-less reply by closing, without a TLS goodbye:
        // an end of the body if the framing allows one (put_eof refuses otherwise).
        if (ec == ssl::error::stream_truncated) parser->put_eof(ec);
        if (ec) return std::unexpected(what("read", ec));
        std::size_t got = piece.size() - msg.body().size;
        if (got > 0 && !io.onBody(std::string_view(piece.data(), got)))
            return std::unexpected(std::string("client went away"));
    }
    return {};
}

}  // namespace

std::expected<void, std::string> upstreamExchange(const UpstreamConfig& config, const Outgoing& request,
                                                  const UpstreamIO& io) {
    const auto& o = config.origin;
    asio::io_context ioc;
    beast::error_code ec;
    tcp::resolver resolver(ioc);
    auto endpoints = resolver.resolve(o.host, o.port, ec);
    if (ec) return std::unexpected("lookup " + o.host + ": " + ec.message());
    tcp::socket sock(ioc);
    asio::connect(sock, endpoints, ec);
    if (ec) return std::unexpected("dial tcp " + o.hostHeader + ": " + ec.message());
    sock.set_option(tcp::no_delay(true), ec);

    if (o.scheme == "http") {
        auto r = exchangeOver(sock, request, io);
        sock.close(ec);
        return r;
    }

    auto ctx = tlsContext(config.caFile);
    if (!ctx) return std::unexpected(ctx.error());
    ssl::stream<tcp::socket> tls(std::move(sock), **ctx);
    SSL* handle = tls.native_handle();
    X509_VERIFY_PARAM* param = SSL_get0_param(handle);
    asio::ip::make_address(o.host, ec);
    const bool isAddress = !ec;
    if (isAddress) {
        X509_VERIFY_PARAM_set1_ip_asc(param, o.host.c_str());
    } else {
        SSL_set_tlsext_host_name(handle, o.host.c_str());
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        X509_VERIFY_PARAM_set1_host(param, o.host.c_str(), o.host.size());
    }
    tls.handshake(ssl::stream_base::client, ec);
    if (ec) return std::unexpected("tls handshake with " + o.hostHeader + ": " + ec.message());
    auto r = exchangeOver(tls, request, io);
    // No close_notify exchange: the reply is complete by its own framing, and
    // waiting for the peer's answer could block for ever.
    tls.next_layer().close(ec);
    return r;
}

}  // namespace velkora::relay
