// The relay's outgoing exchange through Boost.Beast, with OpenSSL for https.
// Certificates are checked against the system's trusted roots and the host name.
// No proxy setting or proxy environment variable is read: the service is always
// reached directly. Connections the service keeps open are reused, as a browser
// or any HTTP client library would, which saves a TCP (and TLS) set-up per call.
#include "app/relay_upstream.hpp"

#include <poll.h>

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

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
// A page makes at most six calls at once; a few more idle connections cover a
// burst without keeping many open.
constexpr std::size_t kIdlePerOrigin = 8;
constexpr std::size_t kReadAhead = 16 * 1024;

std::string what(std::string_view step, const beast::error_code& ec) { return std::string(step) + ": " + ec.message(); }

// Synchronous sockets only need an io_context to belong to; it is never run.
asio::io_context& ioContext() {
    static auto* ctx = new asio::io_context;
    return *ctx;
}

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

struct Conn {
    std::shared_ptr<ssl::context> tlsCtx;  // kept alive as long as the stream
    std::chrono::steady_clock::time_point idleSince;
    std::optional<tcp::socket> plain;
    std::optional<ssl::stream<tcp::socket>> tls;
    beast::flat_buffer buf;
    tcp::socket& socket() { return tls ? tls->next_layer() : *plain; }
};

// Idle connections by origin and trust setting.
class Pool {
public:
    static Pool& instance() {
        static auto* pool = new Pool;
        return *pool;
    }
    std::unique_ptr<Conn> take(const std::string& key) {
        for (;;) {
            std::unique_ptr<Conn> c;
            {
                std::lock_guard lock(mu_);
                auto it = idle_.find(key);
                if (it == idle_.end() || it->second.empty()) return nullptr;
                c = std::move(it->second.back());
                it->second.pop_back();
            }
            // A connection idle for a moment is looked at first; one just handed
            // back is taken as it is (a failure there is retried before any reply).
            if (std::chrono::steady_clock::now() - c->idleSince < std::chrono::seconds(1) || stillIdle(*c)) return c;
        }
    }
    // A connection the pool has no room for is closed by the caller, outside the lock.
    void give(const std::string& key, std::unique_ptr<Conn> c) {
        c->idleSince = std::chrono::steady_clock::now();
        std::lock_guard lock(mu_);
        auto& idle = idle_[key];
        if (idle.size() < kIdlePerOrigin) idle.push_back(std::move(c));
    }

private:
    // An idle connection has nothing to read; anything there (the service's close,
    // or bytes it should not have sent) makes it unusable.
    static bool stillIdle(Conn& c) {
        pollfd p{c.socket().native_handle(), POLLIN, 0};
        return ::poll(&p, 1, 0) == 0;
    }
    std::mutex mu_;
    std::map<std::string, std::vector<std::unique_ptr<Conn>>> idle_;
};

std::expected<std::unique_ptr<Conn>, std::string> connect(const UpstreamConfig& config) {
    const auto& o = config.origin;
    beast::error_code ec;
    tcp::resolver resolver(ioContext());
    auto endpoints = resolver.resolve(o.host, o.port, ec);
    if (ec) return std::unexpected("lookup " + o.host + ": " + ec.message());
    tcp::socket sock(ioContext());
    asio::connect(sock, endpoints, ec);
    if (ec) return std::unexpected("dial tcp " + o.hostHeader + ": " + ec.message());
    sock.set_option(tcp::no_delay(true), ec);
    auto c = std::make_unique<Conn>();
    if (o.scheme == "http") {
        c->plain.emplace(std::move(sock));
        return c;
    }
    auto ctx = tlsContext(config.caFile);
    if (!ctx) return std::unexpected(ctx.error());
    c->tlsCtx = *ctx;
    c->tls.emplace(std::move(sock), **ctx);
    SSL* handle = c->tls->native_handle();
    X509_VERIFY_PARAM* param = SSL_get0_param(handle);
    asio::ip::make_address(o.host, ec);
    if (!ec) {
        X509_VERIFY_PARAM_set1_ip_asc(param, o.host.c_str());
    } else {
        SSL_set_tlsext_host_name(handle, o.host.c_str());
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        X509_VERIFY_PARAM_set1_host(param, o.host.c_str(), o.host.size());
    }
    c->tls->handshake(ssl::stream_base::client, ec);
    if (ec) return std::unexpected("tls handshake with " + o.hostHeader + ": " + ec.message());
    return c;
}

struct Outcome {
    std::expected<void, std::string> result;
    bool replied = false;   // onHead was called
    bool reusable = false;  // the connection may carry another request
};

template <class Stream>
Outcome exchangeOver(Stream& stream, beast::flat_buffer& buf, const Outgoing& out, const UpstreamIO& io,
                     const std::function<void()>& release) {
    Outcome o;
    auto fail = [&](std::string why) {
        o.result = std::unexpected(std::move(why));
        return o;
    };
    beast::error_code ec;
    bh::request<bh::buffer_body> req;
    req.method_string(out.method);
    req.target(out.target);
    req.version(11);
    for (const auto& h : out.headers) req.insert(h.name, h.value);
    if (out.hasBody && out.bodyLength) req.content_length(*out.bodyLength);
    else if (out.hasBody)
        req.chunked(true);
    // The head goes with the first piece of the body (or alone, without one).
    bh::request_serializer<bh::buffer_body> sr(req);
    std::array<char, kChunk> piece;
    for (;;) {
        std::size_t got = 0;
        if (out.hasBody) {
            auto read = io.readBody(piece.data(), piece.size());
            if (!read) return fail(read.error());
            got = *read;
        }
        req.body().data = got ? piece.data() : nullptr;
        req.body().size = got;
        req.body().more = got > 0;
        bh::write(stream, sr, ec);
        if (ec == bh::error::need_buffer) ec = {};  // the piece is out; more to come
        if (ec) return fail(what("write", ec));
        if (got == 0) break;
    }

    // The read buffer stays with the connection, so a call allocates none: small
    // replies fit at once, and a large body passes through in pieces.
    buf.reserve(kReadAhead);
    std::optional<bh::response_parser<bh::buffer_body>> parser;
    for (;;) {
        parser.emplace();
        parser->body_limit(boost::none);
        parser->header_limit(1024 * 1024);
        if (out.method == "HEAD") parser->skip(true);
        bh::read_header(stream, buf, *parser, ec);
        if (ec) return fail(what("read", ec));
        // Interim answers (103 Early Hints and the like) are not the reply.
        const int status = parser->get().result_int();
        if (status >= 100 && status < 200 && status != 101) continue;
        break;
    }
    UpstreamReply reply;
    reply.status = parser->get().result_int();
    for (const auto& f : parser->get()) reply.headers.push_back({std::string(f.name_string()), std::string(f.value())});
    if (!parser->chunked() && parser->content_length()) reply.length = *parser->content_length();
    o.replied = true;
    // The connection goes back to the pool as soon as the reply has been read, before
    // its last bytes reach the page: the page's next call may already be on its way.
    auto finish = [&] {
        o.result = {};
        o.reusable = parser->keep_alive() && !parser->need_eof() && buf.size() == 0;
        if (o.reusable) release();
    };
    if (parser->is_done()) finish();
    if (!io.onHead(reply)) return fail("client went away");

    auto& body = parser->get().body();
    while (!parser->is_done()) {
        body.data = piece.data();
        body.size = piece.size();
        // read_some: pass on what has arrived, without waiting for a full piece.
        bh::read_some(stream, buf, *parser, ec);
        if (ec == bh::error::need_buffer) ec = {};
        // A service that ends a length-less reply by closing, without a TLS goodbye:
        // an end of the body if the framing allows one (put_eof refuses otherwise).
        if (ec == ssl::error::stream_truncated) parser->put_eof(ec);
        if (ec) return fail(what("read", ec));
        std::size_t got = piece.size() - body.size;
        if (parser->is_done()) finish();
        if (got > 0 && !io.onBody(std::string_view(piece.data(), got))) return fail("client went away");
    }
    return o;
}

// `conn` is handed to the pool (and must not be touched again) once its reply is read.
Outcome exchangeOn(std::unique_ptr<Conn>& conn, const std::string& key, const Outgoing& request,
                   const UpstreamIO& io) {
    Conn& c = *conn;
    auto release = [&] { Pool::instance().give(key, std::move(conn)); };
    return c.tls ? exchangeOver(*c.tls, c.buf, request, io, release) : exchangeOver(*c.plain, c.buf, request, io, release);
}

}  // namespace

std::expected<void, std::string> upstreamExchange(const UpstreamConfig& config, const Outgoing& request,
                                                  const UpstreamIO& io) {
    const auto& o = config.origin;
    const std::string key = o.scheme + "://" + o.host + ":" + o.port + "|" + config.caFile;
    auto& pool = Pool::instance();
    // A kept connection may turn out to be closed only once the request is on it;
    // then the call is made again on a fresh one. Only calls that are safe to repeat
    // and have no body (which is read from the page as it goes out) take that path.
    const bool repeatable = !request.hasBody && (request.method == "GET" || request.method == "HEAD" ||
                                                 request.method == "OPTIONS" || request.method == "TRACE");
    if (repeatable) {
        if (auto idle = pool.take(key)) {
            auto r = exchangeOn(idle, key, request, io);
            // The service may have closed the idle connection just now: unless a
            // reply began, try once more on a fresh one.
            if (r.result || r.replied) return r.result;
        }
    }
    auto fresh = connect(config);
    if (!fresh) return std::unexpected(fresh.error());
    auto r = exchangeOn(*fresh, key, request, io);
    // No close_notify exchange on closing: the reply is complete by its own framing,
    // and waiting for the peer's answer could block for ever.
    return r.result;
}

}  // namespace velkora::relay
