// The relay's outgoing exchange through Boost.Beast, with OpenSSL for https.
// Certificates are checked against the system's trusted roots and the host name.
// No proxy setting or proxy environment variable is read: the service is always
// reached directly. Connections the service keeps open are reused, as a browser
// or any HTTP client library would, which saves a TCP (and TLS) set-up per call.
#include "app/relay_upstream.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "app/name_lookup_posix.hpp"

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

using Clock = std::chrono::steady_clock;
constexpr std::string_view kTimedOut = "i/o timeout";

// Ends the connections of exchanges that make no progress in time: shutting a
// socket down wakes the read or write that waits on it (TLS included), which then
// fails. One thread for all exchanges, started at the first.
class Watchdog {
public:
    struct Watch {
        int fd;
        Clock::time_point due;
        bool fired = false;
    };
    using Id = std::list<Watch>::iterator;

    static Watchdog& instance() {
        // Destroyed at exit, which ends and joins its thread. The program itself
        // ends without static destructors; a test has ended its servers by then.
        static Watchdog dog;
        return dog;
    }
    ~Watchdog() {
        {
            std::lock_guard lock(mu_);
            ending_ = true;
        }
        cv_.notify_one();
        if (thread_.joinable()) thread_.join();
    }
    Id watch(int fd, std::chrono::milliseconds limit) {
        std::lock_guard lock(mu_);
        if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
        watches_.push_back(Watch{fd, Clock::now() + limit});
        cv_.notify_one();
        return std::prev(watches_.end());
    }
    void extend(Id id, std::chrono::milliseconds limit) {
        std::lock_guard lock(mu_);
        id->due = Clock::now() + limit;
    }
    // Stops watching (before the socket is closed or handed on); whether it fired.
    bool release(Id id) {
        std::lock_guard lock(mu_);
        bool fired = id->fired;
        watches_.erase(id);
        return fired;
    }

private:
    void loop() {
        std::unique_lock lock(mu_);
        while (!ending_) {
            auto next = Clock::time_point::max();
            auto now = Clock::now();
            for (auto& w : watches_) {
                if (w.fired) continue;
                if (w.due <= now) {
                    w.fired = true;
                    ::shutdown(w.fd, SHUT_RDWR);
                } else {
                    next = std::min(next, w.due);
                }
            }
            if (next == Clock::time_point::max())
                cv_.wait(lock);
            else
                cv_.wait_until(lock, next);
        }
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::list<Watch> watches_;  // guarded by mu_, as is ending_
    bool ending_ = false;
    std::thread thread_;
};

// One exchange's watch on its connection: each step that moves bytes must come
// within the limit of the one before.
class Deadline {
public:
    Deadline(int fd, std::chrono::milliseconds limit) : limit_(limit), id_(Watchdog::instance().watch(fd, limit)) {}
    ~Deadline() { stop(); }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
    void progress() {
        if (!stopped_) Watchdog::instance().extend(id_, limit_);
    }
    // False when the limit passed (the connection is shut down and must not be reused).
    bool stop() {
        if (!stopped_) {
            stopped_ = true;
            fired_ = Watchdog::instance().release(id_);
        }
        return !fired_;
    }
    bool fired() {
        stop();
        return fired_;
    }

private:
    std::chrono::milliseconds limit_;
    Watchdog::Id id_;
    bool stopped_ = false;
    bool fired_ = false;
};

// Connects to the first endpoint that answers before `until`, one limit for all of
// them together. The socket is blocking again afterwards.
beast::error_code connectWithin(tcp::socket& sock, const Endpoints& endpoints, Clock::time_point until) {
    beast::error_code ec = asio::error::host_not_found;
    for (const auto& endpoint : endpoints) {
        beast::error_code close;
        sock.close(close);
        sock.open(endpoint.protocol(), ec);
        if (ec) continue;
        sock.non_blocking(true, ec);
        if (ec) continue;
        // Asio's own connect waits without a limit once the attempt is under way.
        ec = {};
        if (::connect(sock.native_handle(), endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0)
            ec = beast::error_code(errno, asio::error::get_system_category());
        if (ec == asio::error::in_progress || ec == asio::error::would_block) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
            pollfd p{sock.native_handle(), POLLOUT, 0};
            int n = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
            if (n == 0) {
                ec = asio::error::timed_out;
                break;
            }
            asio::detail::socket_option::integer<SOL_SOCKET, SO_ERROR> err;
            sock.get_option(err, ec);
            if (!ec && err.value() != 0) ec = beast::error_code(err.value(), asio::error::get_system_category());
        }
        if (!ec) {
            sock.non_blocking(false, ec);
            if (!ec) return ec;
        }
        if (Clock::now() >= until) {
            ec = asio::error::timed_out;
            break;
        }
    }
    beast::error_code close;
    sock.close(close);
    return ec;
}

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
    // The lookup and the connection share the connect limit.
    const auto until = Clock::now() + config.connectLimit;
    auto endpoints = lookupWithin(o.host, o.port, config.connectLimit);
    if (!endpoints) return std::unexpected(endpoints.error());
    beast::error_code ec;
    tcp::socket sock(ioContext());
    ec = connectWithin(sock, *endpoints, until);
    if (ec == asio::error::timed_out) return std::unexpected("dial tcp " + o.hostHeader + ": " + std::string(kTimedOut));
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
    Deadline deadline(c->socket().native_handle(), config.connectLimit);
    c->tls->handshake(ssl::stream_base::client, ec);
    if (deadline.fired()) return std::unexpected("tls handshake with " + o.hostHeader + ": " + std::string(kTimedOut));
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
                     Deadline& deadline, const std::function<void()>& release) {
    Outcome o;
    auto fail = [&](std::string why) {
        o.result = std::unexpected(std::move(why));
        return o;
    };
    // A step that failed because the limit passed says so, not what the cut left.
    auto failed = [&](std::string_view step, const beast::error_code& ec) {
        return fail(deadline.fired() ? std::string(step) + ": " + std::string(kTimedOut) : what(step, ec));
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
        if (ec) return failed("write", ec);
        deadline.progress();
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
        if (ec) return failed("read", ec);
        deadline.progress();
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
        // Unwatched before it is handed on: the watch must never end another call's exchange.
        o.reusable = deadline.stop() && parser->keep_alive() && !parser->need_eof() && buf.size() == 0;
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
        if (ec) return failed("read", ec);
        deadline.progress();
        std::size_t got = piece.size() - body.size;
        if (parser->is_done()) finish();
        if (got > 0 && !io.onBody(std::string_view(piece.data(), got))) return fail("client went away");
    }
    return o;
}

// `conn` is handed to the pool (and must not be touched again) once its reply is read.
Outcome exchangeOn(std::unique_ptr<Conn>& conn, const std::string& key, const UpstreamConfig& config,
                   const Outgoing& request, const UpstreamIO& io) {
    Conn& c = *conn;
    auto release = [&] { Pool::instance().give(key, std::move(conn)); };
    Deadline deadline(c.socket().native_handle(), config.progressLimit);
    return c.tls ? exchangeOver(*c.tls, c.buf, request, io, deadline, release)
                 : exchangeOver(*c.plain, c.buf, request, io, deadline, release);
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
            auto r = exchangeOn(idle, key, config, request, io);
            // The service may have closed the idle connection just now: unless a
            // reply began, try once more on a fresh one.
            if (r.result || r.replied) return r.result;
        }
    }
    auto fresh = connect(config);
    if (!fresh) return std::unexpected(fresh.error());
    auto r = exchangeOn(*fresh, key, config, request, io);
    // No close_notify exchange on closing: the reply is complete by its own framing,
    // and waiting for the peer's answer could block for ever.
    return r.result;
}

}  // namespace velkora::relay
