#include "app/server.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "app/joined_threads.hpp"
#include "platform/memory.hpp"
#include "platform/peer_owner.hpp"
#include "platform/socket_wait.hpp"
#include "platform/text.hpp"

namespace velkora {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bh = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kChunk = 64 * 1024;
// Bodies from this size on leave enough freed memory behind to be worth returning.
constexpr std::size_t kLargeBody = 256 * 1024;
// Beast keeps a header's name and value in at most 64 KiB each.
constexpr std::size_t kFieldLimit = 65533;

using http::iequals;
using namespace std::string_view_literals;

// The body goes into whatever buffer the reader hands over, piece by piece.
using RequestParser = bh::request_parser<bh::buffer_body>;

// A request the parser refused, as opposed to a connection that ended or broke.
bool isParseError(const beast::error_code& ec) {
    static const auto& httpCategory = bh::make_error_code(bh::error::end_of_stream).category();
    return ec.category() == httpCategory && ec != bh::error::end_of_stream && ec != bh::error::partial_message;
}

// Statuses whose replies never carry a body, whatever the request.
bool neverABody(int status) { return status == 204 || status == 304 || (status >= 100 && status < 200); }

int validStatus(int status, int otherwise) { return status >= 100 && status <= 999 ? status : otherwise; }

// Framing headers are the server's business, never a handler's.
bool framingHeader(std::string_view name) {
    return iequals(name, "Content-Length") || iequals(name, "Transfer-Encoding") || iequals(name, "Connection");
}

// Beast writes header values as given: a line break or NUL would split the head,
// so such a header (or one too long to hold) is left out rather than sent.
bool sendable(std::string_view s) { return s.size() <= kFieldLimit && s.find_first_of("\r\n\0"sv) == s.npos; }

// The status line, the handler's headers and those every reply carries; the
// framing is added by the caller.
template <class Body>
void startReply(bh::response<Body>& res, int status, unsigned requestVersion, const std::vector<http::Header>& given,
                http::Author author) {
    res.result(static_cast<unsigned>(status));
    res.version(requestVersion >= 11 ? 11 : 10);  // answered in the request's version
    for (const auto& h : http::withReplyHeaders(given, author))
        if (!framingHeader(h.name) && sendable(h.name) && sendable(h.value)) res.insert(h.name, h.value);
}

http::Request toRequest(const bh::request<bh::buffer_body>& m, const std::string& remote) {
    http::Request req;
    req.method = m.method_string();
    req.target = m.target();
    req.headers.reserve(16);
    for (const auto& f : m) req.headers.push_back({std::string(f.name_string()), std::string(f.value())});
    req.remoteAddr = remote;
    return req;
}

// Only the first Expect header counts.
bool expectsContinue(const bh::request<bh::buffer_body>& m) {
    auto it = m.find(bh::field::expect);
    return m.version() >= 11 && it != m.end() && iequals(it->value(), "100-continue");
}

using Clock = std::chrono::steady_clock;

platform::SocketHandle handleOf(tcp::socket& sock) { return static_cast<platform::SocketHandle>(sock.native_handle()); }

// The connections being served. A new one beyond the limit takes the seat of the
// connection that has waited longest for a request (a flood of idle connections
// must not lock the page out); while every one is busy, it waits its turn.
// How long a new connection keeps its seat against a newer one before its first
// request has begun.
constexpr auto kFirstRequestGrace = std::chrono::milliseconds(250);

class Seats {
public:
    struct Seat {
        platform::SocketHandle socket;
        bool waiting = true;  // no byte of its next request yet (a new connection too)
        bool served = false;  // has had a request: its client is between requests
        bool evicted = false;
        Clock::time_point waitingSince = Clock::now();
    };
    using Ticket = std::list<Seat>::iterator;

    explicit Seats(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

    // No seat once the server is ending.
    std::optional<Ticket> take(platform::SocketHandle socket) {
        std::unique_lock lock(mu_);
        while (taken_ >= capacity_ && !closed_) {
            // The longest waiting of those with nothing to read: a connection whose
            // request has arrived but not been read yet is never given up. One that
            // has had no request yet keeps its seat for a moment: its client has just
            // connected and is sending (on a loaded machine a little later), and giving
            // it up would drop a request that was on its way.
            const auto now = Clock::now();
            auto oldest = seats_.end();
            std::optional<Clock::time_point> nextDue;
            for (auto it = seats_.begin(); it != seats_.end(); ++it) {
                if (!it->waiting || it->evicted || (oldest != seats_.end() && it->waitingSince >= oldest->waitingSince))
                    continue;
                if (platform::waitSocket(it->socket, false, std::chrono::milliseconds(0)) != platform::SocketWait::TimedOut)
                    continue;
                if (!it->served && now - it->waitingSince < kFirstRequestGrace) {
                    const auto due = it->waitingSince + kFirstRequestGrace;
                    if (!nextDue || due < *nextDue) nextDue = due;
                    continue;
                }
                oldest = it;
            }
            if (oldest == seats_.end()) {
                if (nextDue) freed_.wait_until(lock, *nextDue);
                else freed_.wait(lock);
                continue;
            }
            // Its thread wakes at once and ends; the seat is free from now on.
            oldest->evicted = true;
            --taken_;
            platform::shutdownSocket(oldest->socket);
        }
        if (closed_) return std::nullopt;
        ++taken_;
        seats_.push_back(Seat{socket});
        return std::prev(seats_.end());
    }

    // The server ends: every connection is woken to end, and no new one is seated.
    void close() {
        {
            std::lock_guard lock(mu_);
            closed_ = true;
            for (auto& seat : seats_) platform::shutdownSocket(seat.socket);
        }
        freed_.notify_all();
    }

    // Marks the connection as waiting for its next request, or as busy with one;
    // false once its seat was given away.
    bool waiting(Ticket t, bool waiting) {
        {
            std::lock_guard lock(mu_);
            if (t->evicted || closed_) return false;
            t->waiting = waiting;
            if (waiting) {
                t->served = true;  // only between requests: a new connection starts waiting
                t->waitingSince = Clock::now();
            }
        }
        if (waiting) freed_.notify_all();
        return true;
    }

    // Before the socket closes: an evicting accept never touches a closed socket.
    void leave(Ticket t) {
        {
            std::lock_guard lock(mu_);
            if (!t->evicted) --taken_;
            seats_.erase(t);
        }
        freed_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable freed_;
    std::list<Seat> seats_;  // guarded by mu_, as are taken_ and closed_
    std::size_t taken_ = 0;
    bool closed_ = false;
    const std::size_t capacity_;
};

// The connection's socket as Beast reads and writes it, with a time limit on each
// wait: a deadline while one is set (a request's head), otherwise a limit on each
// step that moves no byte. The socket is non-blocking; waits happen here.
class TimedSocket {
public:
    TimedSocket(tcp::socket& sock, std::chrono::milliseconds progress) : sock_(sock), progress_(progress) {}

    void deadline(std::optional<Clock::time_point> until) { deadline_ = until; }

    template <class Buffers>
    std::size_t read_some(const Buffers& b, beast::error_code& ec) {
        return step(false, ec, [&] { return sock_.read_some(b, ec); });
    }
    template <class Buffers>
    std::size_t read_some(const Buffers& b) {
        beast::error_code ec;
        auto n = read_some(b, ec);
        if (ec) throw beast::system_error(ec);
        return n;
    }
    template <class Buffers>
    std::size_t write_some(const Buffers& b, beast::error_code& ec) {
        return step(true, ec, [&] { return sock_.write_some(b, ec); });
    }
    template <class Buffers>
    std::size_t write_some(const Buffers& b) {
        beast::error_code ec;
        auto n = write_some(b, ec);
        if (ec) throw beast::system_error(ec);
        return n;
    }

private:
    template <class Op>
    std::size_t step(bool write, beast::error_code& ec, Op op) {
        const auto until = deadline_ ? *deadline_ : Clock::now() + progress_;
        for (;;) {
            std::size_t n = op();
            if (ec != asio::error::would_block && ec != asio::error::try_again) return n;
            auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
            if (left.count() <= 0) {
                ec = asio::error::timed_out;
                return 0;
            }
            if (platform::waitSocket(handleOf(sock_), write, left) == platform::SocketWait::Failed) {
                ec = asio::error::connection_aborted;
                return 0;
            }
        }
    }

    tcp::socket& sock_;
    const std::chrono::milliseconds progress_;
    std::optional<Clock::time_point> deadline_;
};

void closeConnection(tcp::socket& sock) {
    beast::error_code ec;
    sock.shutdown(tcp::socket::shutdown_send, ec);
    // Take what the client already sent, so closing does not reset the
    // connection before it has read our last reply.
    sock.non_blocking(true, ec);
    std::array<char, 4096> sink;
    for (int i = 0; i < 16; ++i) {
        sock.read_some(asio::buffer(sink), ec);
        if (ec) break;
    }
    sock.close(ec);
}

// One request on its way through: its parser, and whether its "100 Continue"
// has gone out (each request that asks gets one).
struct Incoming {
    RequestParser parser;
    bool continued = false;
    const bh::request<bh::buffer_body>& message() const { return parser.get(); }
    unsigned version() const { return message().version(); }
};

class Session {
public:
    Session(tcp::socket sock, std::shared_ptr<const Router> router, const ServerLimits& limits, Seats& seats,
            Seats::Ticket seat)
        : sock_(std::move(sock)),
          stream_(sock_, limits.progress),
          router_(std::move(router)),
          limits_(limits),
          seats_(seats),
          seat_(seat) {
        beast::error_code ec;
        auto ep = sock_.remote_endpoint(ec);
        if (!ec) remote_ = ep.address().to_string() + ":" + std::to_string(ep.port());
        sock_.non_blocking(true, ec);
        buf_.reserve(kChunk);
    }

    void run() {
        for (bool more = true, first = true; more; first = false) {
            more = serveOne(first);
            // A large body's buffers are freed by now: hand the memory back instead of
            // keeping it for a burst that may never come again.
            if (std::exchange(largeBody_, false)) platform::releaseFreeMemory();
        }
        seats_.leave(seat_);
        closeConnection(sock_);
    }

private:
    friend class StreamExchange;

    // Waits for the first byte of the next request (unless it is here already). The
    // seat may go to a new connection meanwhile; false when the connection must close.
    bool awaitRequest(bool first) {
        if (buf_.size() > 0) return true;
        if (!first && !seats_.waiting(seat_, true)) return false;
        auto w = platform::waitSocket(handleOf(sock_), false, first ? limits_.head : limits_.idle);
        return seats_.waiting(seat_, false) && w == platform::SocketWait::Ready;
    }

    // Serves one request; false when the connection must close.
    bool serveOne(bool first) {
        if (!awaitRequest(first)) return false;
        Incoming in;
        in.parser.header_limit(kHeaderLimit);
        in.parser.body_limit(boost::none);  // bodies are streamed or cut by us, never refused
        beast::error_code ec;
        stream_.deadline(Clock::now() + limits_.head);
        bh::read_header(stream_, buf_, in.parser, ec);
        stream_.deadline(std::nullopt);
        if (ec) {
            if (ec == bh::error::header_limit) rejectMalformed(431, "431 Request Header Fields Too Large");
            else if (isParseError(ec))
                rejectMalformed(400, "400 Bad Request");
            return false;
        }
        const auto& msg = in.message();
        const auto hosts = msg.count(bh::field::host);
        if (hosts > 1 || (hosts == 0 && msg.version() >= 11)) {
            rejectMalformed(400, "400 Bad Request");
            return false;
        }
        http::Request req = toRequest(msg, remote_);
        const bool keep = in.parser.keep_alive();
        const bool head = msg.method() == bh::verb::head;

        // Made once: the refusal and the miss are the commonest replies under load.
        // Never destroyed: the program's server runs until the process ends, and its
        // connections may still be writing one while the process's statics go.
        static const http::Response& kForbidden = *new http::Response(forbidden());
        static const http::Response& kNotFound = *new http::Response(Router::notFound());
        if (!localOnly(req)) return replyBuffered(in, kForbidden, keep, head);
        auto match = router_->match(req.path());
        if (match.stream) return replyStreamed(in, req, *match.stream, keep, head);
        if (!match.handler) return replyBuffered(in, kNotFound, keep, head);

        if (!readBody(in, &req.body)) return false;
        largeBody_ = req.body.size() >= kLargeBody;
        http::Response res;
        try {
            res = (*match.handler)(req);
        } catch (...) {
            res = http::errorReply(500, "internal error");
        }
        return writeBuffered(res, in.version(), keep, head);
    }

    // A request that could not be parsed gets its answer, then the connection closes.
    void rejectMalformed(int status, std::string_view message) { writeBuffered(http::errorReply(status, message), 11, false, false); }

    void continueIfExpected(Incoming& in) {
        if (in.continued || in.parser.is_done()) return;
        in.continued = true;
        if (!expectsContinue(in.message())) return;
        bh::response<bh::empty_body> cont{bh::status::continue_, 11};
        beast::error_code ec;
        bh::write(stream_, cont, ec);
    }

    // Reads the next piece of the body into `out`; 0 at the end, nullopt on a broken body.
    std::optional<std::size_t> readPiece(Incoming& in, char* out, std::size_t size) {
        continueIfExpected(in);
        auto& body = in.parser.get().body();
        while (!in.parser.is_done()) {
            body.data = out;
            body.size = size;
            beast::error_code ec;
            bh::read_some(stream_, buf_, in.parser, ec);
            if (ec == bh::error::need_buffer) ec = {};
            if (ec) return std::nullopt;
            if (std::size_t got = size - body.size; got > 0) return got;
        }
        return 0;
    }

    // Keeps the first kBodyLimit bytes (when `keepTo` is given) and reads past
    // the rest, so the next request on the connection starts where it should.
    bool readBody(Incoming& in, std::string* keepTo) {
        std::array<char, kChunk> piece;
        for (;;) {
            auto got = readPiece(in, piece.data(), piece.size());
            if (!got) return false;
            if (*got == 0) return true;
            if (keepTo && keepTo->size() < http::kBodyLimit)
                keepTo->append(piece.data(), std::min(*got, http::kBodyLimit - keepTo->size()));
        }
    }

    // A refusal or a miss reads no body that is still to come: the connection closes
    // after the reply instead. One already here is taken, so the connection stays.
    bool replyBuffered(Incoming& in, const http::Response& res, bool keep, bool head) {
        if (!in.parser.is_done()) {
            auto left = in.parser.content_length_remaining();
            if (in.parser.chunked() || !left || *left > buf_.size()) return writeBuffered(res, in.version(), false, head);
            if (!readBody(in, nullptr)) return false;
        }
        return writeBuffered(res, in.version(), keep, head);
    }

    bool writeBuffered(const http::Response& r, unsigned version, bool keep, bool head) {
        const int status = validStatus(r.status, 500);
        bh::response<bh::span_body<const char>> res;
        startReply(res, status, version, r.headers, http::Author::Program);
        res.keep_alive(keep);
        if (!neverABody(status)) {
            res.content_length(r.body.size());  // HEAD too: the length of what it leaves out
            if (!head) res.body() = {r.body.data(), r.body.size()};
        }
        beast::error_code ec;
        bh::write(stream_, res, ec);
        return !ec && keep;
    }

    bool replyStreamed(Incoming& in, const http::Request& req, const StreamHandler& handler, bool keep, bool head);

    tcp::socket sock_;
    TimedSocket stream_;
    beast::flat_buffer buf_;
    std::shared_ptr<const Router> router_;
    const ServerLimits& limits_;
    Seats& seats_;
    Seats::Ticket seat_;
    std::string remote_;
    bool largeBody_ = false;
};

// The reply of a streamed route, framed by Beast's serializer as it goes: with
// its length when the handler knows it, chunked when it does not (or, to an
// HTTP/1.0 client, ended by closing the connection).
class StreamExchange final : public http::Exchange {
public:
    StreamExchange(Session& session, Incoming& in, const http::Request& req, bool keep, bool head)
        : session_(session), in_(in), req_(req), keep_(keep), headOnly_(head) {}

    const http::Request& request() const override { return req_; }
    bool hasBody() const override { return in_.parser.chunked() || in_.parser.content_length().value_or(0) > 0; }
    std::optional<std::uint64_t> bodyLength() const override {
        if (!hasBody() || in_.parser.chunked()) return std::nullopt;
        return *in_.parser.content_length();
    }
    std::expected<std::size_t, std::string> readBody(char* buffer, std::size_t size) override {
        auto got = session_.readPiece(in_, buffer, size);
        if (!got) {
            broken_ = true;
            return std::unexpected(std::string("request body: connection ended early"));
        }
        return *got;
    }

    bool writeHead(int status, const std::vector<http::Header>& headers, std::optional<std::uint64_t> length) override {
        if (headWritten_) return false;
        headWritten_ = true;
        status = validStatus(status, 502);
        // Streamed routes pass on the service's replies (and their own refusals,
        // which the stricter policy costs nothing).
        startReply(res_, status, in_.version(), headers, http::Author::Service);
        noBody_ = headOnly_ || neverABody(status);
        // HEAD and 304 replies may tell the length of what they leave out; 1xx and 204 never.
        const bool lengthAllowed = status != 204 && !(status >= 100 && status < 200);
        if (length && lengthAllowed) {
            res_.content_length(*length);
            if (!noBody_) left_ = *length;
        } else if (!noBody_ && res_.version() >= 11) {
            res_.chunked(true);
        } else if (!noBody_) {
            keep_ = false;  // an HTTP/1.0 client learns the end from the close
        }
        res_.keep_alive(keep_);
        // Nothing is sent yet: the head goes out with the first piece of the body
        // (or at the end), one write for both, as small replies come in one piece.
        serializer_.emplace(res_);
        return true;
    }

    bool writeBody(std::string_view data) override {
        if (!headWritten_ || broken_ || finished_) return false;
        if (noBody_ || data.empty()) return true;
        if (left_) {
            // More than the announced length would run into the next reply.
            if (data.size() > *left_) return fail();
            *left_ -= data.size();
        }
        // buffer_body serves reading and writing alike; a write only reads the data.
        return send(const_cast<char*>(data.data()), data.size(), true);
    }

    bool finish() override {
        if (!headWritten_ || broken_ || finished_) return false;
        // A reply shorter than it announced cannot end well: the connection closes.
        if (left_ && *left_ > 0) return fail();
        finished_ = send(nullptr, 0, false);
        return finished_;
    }

    bool headWritten() const override { return headWritten_; }
    bool finished() const { return finished_; }
    bool broken() const { return broken_; }
    bool keep() const { return keep_; }

private:
    bool fail() {
        broken_ = true;
        return false;
    }

    // Writes whatever of the head has not gone out, then the piece (or the end).
    bool send(char* data, std::size_t size, bool more) {
        auto& body = res_.body();
        body.data = data;
        body.size = size;
        body.more = more;
        beast::error_code ec;
        bh::write(session_.stream_, *serializer_, ec);
        if (ec == bh::error::need_buffer) ec = {};  // the piece is out; more to come
        if (ec) return fail();
        return true;
    }

    Session& session_;
    Incoming& in_;
    const http::Request& req_;
    bool keep_;
    const bool headOnly_;
    bh::response<bh::buffer_body> res_;
    std::optional<bh::response_serializer<bh::buffer_body>> serializer_;
    std::optional<std::uint64_t> left_;  // body bytes still owed, when announced
    bool headWritten_ = false;
    bool noBody_ = false;
    bool broken_ = false;
    bool finished_ = false;
};

bool Session::replyStreamed(Incoming& in, const http::Request& req, const StreamHandler& handler, bool keep, bool head) {
    StreamExchange ex(*this, in, req, keep, head);
    try {
        handler(ex);
    } catch (...) {
        if (ex.headWritten()) return false;
        return replyBuffered(in, http::errorReply(500, "internal error"), keep, head);
    }
    if (!ex.headWritten()) return replyBuffered(in, http::errorReply(500, "internal error"), keep, head);
    if (!ex.finished() || ex.broken()) return false;
    // A handler may answer without reading the whole body; skip what is left.
    if (!in.parser.is_done() && !readBody(in, nullptr)) return false;
    return ex.keep();
}

struct Serving {
    Serving(std::shared_ptr<const Router> r, const ServerLimits& l)
        : router(std::move(r)), limits(l), seats(l.connections) {}
    std::shared_ptr<const Router> router;
    const ServerLimits limits;
    Seats seats;
    std::atomic<bool> stopping{false};

    // Every connection's thread is joined: none outlives the server.
    JoinedThreads connections;

    void startConnection(tcp::socket sock, Seats::Ticket seat) {
        connections.start([this, seat, sock = std::move(sock)]() mutable {
            Session(std::move(sock), router, limits, seats, seat).run();
        });
    }
};

}  // namespace

struct Listener::Impl {
    asio::io_context ioc;
    tcp::acceptor acceptor{ioc};
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::~Listener() = default;

int Listener::port() const {
    beast::error_code ec;
    auto ep = impl_->acceptor.local_endpoint(ec);
    return ec ? 0 : ep.port();
}

std::expected<std::unique_ptr<Listener>, std::string> listenTCP(const std::string& address) {
    auto fail = [&](std::string_view step, const beast::error_code& ec) {
        return std::unexpected("listen tcp " + address + ": " + std::string(step) + ": " + ec.message());
    };
    auto split = text::splitHostPort(address);
    if (!split) return std::unexpected("listen tcp " + address + ": " + split.error());
    if (!split->hasPort) return std::unexpected("listen tcp " + address + ": missing port");
    beast::error_code ec;
    auto ip = asio::ip::make_address(std::string(text::unbracketed(split->host)), ec);
    if (ec) return fail("address", ec);
    auto port = text::portNumber(split->port);
    if (!port) return std::unexpected("listen tcp " + address + ": bad port");

    auto impl = std::make_unique<Listener::Impl>();
    tcp::endpoint ep(ip, *port);
    impl->acceptor.open(ep.protocol(), ec);
    if (ec) return fail("socket", ec);
#ifdef _WIN32
    // Windows lets another socket with SO_REUSEADDR take a bound port; the port is
    // our single-instance lock, so nobody may share it.
    impl->acceptor.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>(true), ec);
#else
    // Only lets us bind over connections of an earlier run still in TIME_WAIT;
    // two listeners on one port stay impossible.
    impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
    impl->acceptor.bind(ep, ec);
    if (ec) return fail("bind", ec);
    impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("listen", ec);
    return std::make_unique<Listener>(std::move(impl));
}

void serve(std::unique_ptr<Listener> listener, std::shared_ptr<const Router> router) {
    serveWith(std::move(listener), std::move(router), ServerLimits{});
}

namespace {

// Accepts until the server stops (or the listener is gone).
void acceptLoop(Listener::Impl& impl, Serving& serving) {
    while (!serving.stopping) {
        tcp::socket sock(impl.ioc);
        beast::error_code ec;
        impl.acceptor.accept(sock, ec);
        if (serving.stopping) return;
        if (ec) {
            if (ec == asio::error::bad_descriptor) return;  // the listener is gone
            // Out of descriptors or memory: the connection waits in the backlog.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        // Another user's process gets no seat and not a byte read: it is closed here.
        if (!platform::peerIsOurUser(handleOf(sock))) continue;
        sock.set_option(tcp::no_delay(true), ec);
        auto seat = serving.seats.take(handleOf(sock));
        if (!seat) return;  // stopping
        try {
            serving.startConnection(std::move(sock), *seat);
        } catch (const std::system_error&) {
            // No thread to be had: the connection is dropped, the loop goes on.
            serving.seats.leave(*seat);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
}

// Wakes an accept that waits on the listener: a connection of our own, which the
// loop drops once it sees the server stopping. Bounded, in case the backlog is full.
void wakeAccept(Listener::Impl& impl) {
    beast::error_code ec;
    auto ep = impl.acceptor.local_endpoint(ec);
    if (ec) return;
    if (ep.address().is_unspecified())
        ep.address(ep.address().is_v6() ? asio::ip::address(asio::ip::address_v6::loopback())
                                        : asio::ip::address(asio::ip::address_v4::loopback()));
    asio::io_context ioc;
    tcp::socket wake(ioc);
    wake.open(ep.protocol(), ec);
    if (ec) return;
    wake.non_blocking(true, ec);
    wake.connect(ep, ec);
    if (ec == asio::error::in_progress || ec == asio::error::would_block)
        platform::waitSocket(handleOf(wake), true, std::chrono::milliseconds(2000));
    wake.close(ec);
}

}  // namespace

void serveWith(std::unique_ptr<Listener> listener, std::shared_ptr<const Router> router, const ServerLimits& limits) {
    Serving serving(std::move(router), limits);
    acceptLoop(listener->impl(), serving);
    serving.seats.close();
    serving.connections.joinAll();
}

struct Server::Running {
    Running(std::unique_ptr<Listener> l, std::shared_ptr<const Router> router, const ServerLimits& limits)
        : listener(std::move(l)), serving(std::move(router), limits) {}
    std::unique_ptr<Listener> listener;
    Serving serving;
    std::thread accepting;
};

Server::Server(std::unique_ptr<Listener> listener, std::shared_ptr<const Router> router, const ServerLimits& limits)
    : running_(std::make_unique<Running>(std::move(listener), std::move(router), limits)) {
    running_->accepting = std::thread([r = running_.get()] { acceptLoop(r->listener->impl(), r->serving); });
}

Server::~Server() { stop(); }

int Server::port() const { return running_->listener->port(); }

void Server::stop() {
    auto& r = *running_;
    if (r.serving.stopping.exchange(true)) return;
    // The accept loop first, so no connection starts behind the closing seats.
    r.serving.seats.close();
    wakeAccept(r.listener->impl());
    r.accepting.join();
    beast::error_code ec;
    r.listener->impl().acceptor.close(ec);
    // Seated connections were woken by close(); one busy with a request ends with it.
    r.serving.connections.joinAll();
}

}  // namespace velkora
