#include "app/server.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "app/http_head.hpp"
#include "app/http_parse.hpp"
#include "platform/memory.hpp"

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

using Parser = http::HeadParser<true>;

using http::iequals;

// A request the parser refused, as opposed to a connection that ended or broke.
bool isParseError(const beast::error_code& ec) {
    static const auto& httpCategory = bh::make_error_code(bh::error::end_of_stream).category();
    return ec.category() == httpCategory && ec != bh::error::end_of_stream && ec != bh::error::partial_message;
}

// Statuses whose replies never carry a body, whatever the request.
bool neverABody(int status) { return status == 204 || status == 304 || (status >= 100 && status < 200); }

bool bodyless(int status, bool head) { return head || neverABody(status); }

// "HTTP/1.1 404 Not Found\r\n", the version as the request's.
void appendStatusLine(std::string& out, unsigned version, int status) {
    out.append(version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ");
    http::appendNumber(out, static_cast<std::uint64_t>(status));
    out.push_back(' ');
    out.append(bh::obsolete_reason(bh::int_to_status(static_cast<unsigned>(status))));
    out.append("\r\n");
}

// Keep-alive is the default of HTTP/1.1 and the exception in HTTP/1.0.
void appendConnection(std::string& out, unsigned version, bool keep) {
    if (version >= 11 && !keep) out.append("Connection: close\r\n");
    if (version < 11 && keep) out.append("Connection: keep-alive\r\n");
}

int validStatus(int status, int otherwise) { return status >= 100 && status <= 999 ? status : otherwise; }

// Framing headers are the server's business, never a handler's.
bool framingHeader(std::string_view name) {
    return iequals(name, "Content-Length") || iequals(name, "Transfer-Encoding") || iequals(name, "Connection");
}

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

// Replies to a request that could not be parsed, then the connection closes.
void rejectMalformed(tcp::socket& sock, int status) {
    std::string reply = status == 431 ? "HTTP/1.1 431 Request Header Fields Too Large\r\n"
                                      : "HTTP/1.1 400 Bad Request\r\n";
    std::string text = status == 431 ? "431 Request Header Fields Too Large" : "400 Bad Request";
    reply += "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
             std::to_string(text.size()) + "\r\n\r\n" + text;
    beast::error_code ec;
    asio::write(sock, asio::buffer(reply), ec);
}

class Session {
public:
    Session(tcp::socket sock, std::shared_ptr<const Router> router) : sock_(std::move(sock)), router_(std::move(router)) {
        beast::error_code ec;
        auto ep = sock_.remote_endpoint(ec);
        if (!ec) remote_ = ep.address().to_string() + ":" + std::to_string(ep.port());
        buf_.reserve(kChunk);
    }

    void run() {
        for (bool more = true; more;) {
            more = serveOne();
            // A large body's buffers are freed by now: hand the memory back instead of
            // keeping it for a burst that may never come again.
            if (std::exchange(largeBody_, false)) platform::releaseFreeMemory();
        }
        closeConnection(sock_);
    }

private:
    // Serves one request; false when the connection must close.
    bool serveOne() {
        continued_ = false;  // each request with "Expect: 100-continue" is answered
        Parser parser;
        parser.header_limit(kHeaderLimit);
        parser.body_limit(boost::none);  // bodies are streamed or cut by us, never refused
        beast::error_code ec;
        bh::read_header(sock_, buf_, parser, ec);
        if (ec) {
            if (ec == bh::error::header_limit) rejectMalformed(sock_, 431);
            else if (isParseError(ec))
                rejectMalformed(sock_, 400);
            return false;
        }
        http::Request req;
        req.method = std::move(parser.methodText);
        req.target = std::move(parser.target);
        req.headers = std::move(parser.headers);
        req.remoteAddr = remote_;
        if (parser.hostHeaders > 1 || (parser.hostHeaders == 0 && parser.version >= 11)) {
            rejectMalformed(sock_, 400);
            return false;
        }
        const bool keep = parser.keep_alive();
        const bool head = parser.method == bh::verb::head;

        // Made once: the refusal and the miss are the commonest replies under load.
        static const http::Response kForbidden = forbidden(), kNotFound = Router::notFound();
        if (!localOnly(req)) return replyBuffered(parser, req, kForbidden, keep, head);
        auto match = router_->match(req.path());
        if (match.stream) return replyStreamed(parser, req, *match.stream, keep, head);
        if (!match.handler) return replyBuffered(parser, req, kNotFound, keep, head);

        if (!readBody(parser, &req.body)) return false;
        largeBody_ = req.body.size() >= kLargeBody;
        http::Response res;
        try {
            res = (*match.handler)(req);
        } catch (...) {
            res = http::errorReply(500, "internal error");
        }
        return writeBuffered(res, parser.version, keep, head);
    }

    void continueIfExpected(Parser& parser) {
        if (continued_ || parser.is_done()) return;
        continued_ = true;
        if (parser.version >= 11 && parser.expectContinue) {
            static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
            beast::error_code ec;
            asio::write(sock_, asio::buffer(cont.data(), cont.size()), ec);
        }
    }

    // Reads the next piece of the body into `out`; 0 at the end, nullopt on a broken body.
    std::optional<std::size_t> readPiece(Parser& parser, char* out, std::size_t size) {
        continueIfExpected(parser);
        while (!parser.is_done()) {
            parser.bodyBuffer(out, size);
            beast::error_code ec;
            bh::read_some(sock_, buf_, parser, ec);
            if (ec == bh::error::need_buffer) ec = {};
            if (ec) return std::nullopt;
            std::size_t got = size - parser.room();
            if (got > 0) return got;
        }
        return 0;
    }

    // Keeps the first kBodyLimit bytes (when `keepTo` is given) and reads past
    // the rest, so the next request on the connection starts where it should.
    bool readBody(Parser& parser, std::string* keepTo) {
        std::array<char, kChunk> piece;
        for (;;) {
            auto got = readPiece(parser, piece.data(), piece.size());
            if (!got) return false;
            if (*got == 0) return true;
            if (keepTo && keepTo->size() < http::kBodyLimit)
                keepTo->append(piece.data(), std::min(*got, http::kBodyLimit - keepTo->size()));
        }
    }

    bool replyBuffered(Parser& parser, const http::Request&, const http::Response& res, bool keep, bool head) {
        if (!readBody(parser, nullptr)) return false;
        return writeBuffered(res, parser.version, keep, head);
    }

    bool writeBuffered(const http::Response& r, unsigned version, bool keep, bool head) {
        const int status = validStatus(r.status, 500);
        const bool noBody = neverABody(status);
        std::string out;
        out.reserve(256);
        appendStatusLine(out, version, status);
        for (const auto& h : r.headers)
            if (!framingHeader(h.name)) http::appendHeader(out, h.name, h.value);
        appendConnection(out, version, keep);
        if (!noBody) http::appendContentLength(out, r.body.size());
        out.append("\r\n");
        std::string_view body = head || noBody ? std::string_view() : std::string_view(r.body);
        std::array<asio::const_buffer, 2> pieces{asio::buffer(out), asio::buffer(body.data(), body.size())};
        beast::error_code ec;
        asio::write(sock_, pieces, ec);
        return !ec && keep;
    }

    bool replyStreamed(Parser& parser, const http::Request& req, const StreamHandler& handler, bool keep, bool head);

    friend class StreamExchange;
    tcp::socket sock_;
    beast::flat_buffer buf_;
    std::shared_ptr<const Router> router_;
    std::string remote_;
    bool continued_ = false;
    bool largeBody_ = false;
};

class StreamExchange final : public http::Exchange {
public:
    StreamExchange(Session& s, tcp::socket& sock, Parser& parser, const http::Request& req, bool keep, bool head)
        : s_(s), sock_(sock), parser_(parser), req_(req), keep_(keep), head_only_(head) {
        hasBody_ = parser_.chunked() || parser_.content_length().value_or(0) > 0;
        if (!parser_.chunked() && hasBody_) length_ = *parser_.content_length();
    }

    const http::Request& request() const override { return req_; }
    bool hasBody() const override { return hasBody_; }
    std::optional<std::uint64_t> bodyLength() const override {
        if (parser_.chunked()) return std::nullopt;
        return length_;
    }
    std::expected<std::size_t, std::string> readBody(char* buffer, std::size_t size) override {
        auto got = s_.readPiece(parser_, buffer, size);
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
        head_.reserve(512);
        appendStatusLine(head_, parser_.version, status);
        for (const auto& h : headers)
            if (!framingHeader(h.name)) http::appendHeader(head_, h.name, h.value);
        noBody_ = bodyless(status, head_only_);
        // HEAD and 304 replies may tell the length of what they leave out; 1xx and 204 never.
        const bool lengthAllowed = status != 204 && !(status >= 100 && status < 200);
        if (length && lengthAllowed) {
            http::appendContentLength(head_, *length);
            if (!noBody_) left_ = *length;
        } else if (!noBody_ && parser_.version >= 11) {
            head_.append("Transfer-Encoding: chunked\r\n");
            chunked_ = true;
        } else if (!noBody_) {
            keep_ = false;  // an HTTP/1.0 client learns the end from the close
        }
        appendConnection(head_, parser_.version, keep_);
        head_.append("\r\n");
        // The head goes out with the first piece of the body (or at the end), one
        // write for both, as small replies usually come in one piece.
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
        std::string frame;
        if (chunked_) {
            http::appendNumber(frame, data.size(), 16);
            frame.append("\r\n");
        }
        std::array<asio::const_buffer, 4> pieces{asio::buffer(head_), asio::buffer(frame), asio::buffer(data.data(), data.size()),
                                                 asio::buffer(chunked_ ? std::string_view("\r\n") : std::string_view())};
        return sendPieces(pieces);
    }

    bool finish() override {
        if (!headWritten_ || broken_ || finished_) return false;
        // A reply shorter than it announced cannot end well: the connection closes.
        if (left_ && *left_ > 0) return fail();
        std::string_view last = chunked_ && !noBody_ ? std::string_view("0\r\n\r\n") : std::string_view();
        std::array<asio::const_buffer, 2> pieces{asio::buffer(head_), asio::buffer(last.data(), last.size())};
        finished_ = sendPieces(pieces);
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

    // Writes the pieces after whatever of the head has not gone out yet.
    template <std::size_t N>
    bool sendPieces(std::array<asio::const_buffer, N>& pieces) {
        beast::error_code ec;
        asio::write(sock_, pieces, ec);
        head_.clear();
        if (ec) return fail();
        return true;
    }

    Session& s_;
    tcp::socket& sock_;
    Parser& parser_;
    const http::Request& req_;
    bool keep_;
    const bool head_only_;
    bool hasBody_ = false;
    std::optional<std::uint64_t> length_;
    std::string head_;                 // the reply head until it has been sent
    std::optional<std::uint64_t> left_;  // body bytes still owed, when announced
    bool headWritten_ = false;
    bool chunked_ = false;
    bool noBody_ = false;
    bool broken_ = false;
    bool finished_ = false;
};

bool Session::replyStreamed(Parser& parser, const http::Request& req, const StreamHandler& handler, bool keep,
                            bool head) {
    StreamExchange ex(*this, sock_, parser, req, keep, head);
    try {
        handler(ex);
    } catch (...) {
        if (ex.headWritten()) return false;
        return replyBuffered(parser, req, http::errorReply(500, "internal error"), keep, head);
    }
    if (!ex.headWritten()) return replyBuffered(parser, req, http::errorReply(500, "internal error"), keep, head);
    if (!ex.finished() || ex.broken()) return false;
    // A handler may answer without reading the whole body; skip what is left.
    if (!parser.is_done() && !readBody(parser, nullptr)) return false;
    return ex.keep();
}

void serveConnection(tcp::socket sock, std::shared_ptr<const Router> router) {
    Session(std::move(sock), std::move(router)).run();
}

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
    auto colon = address.rfind(':');
    if (colon == std::string::npos) return std::unexpected("listen tcp " + address + ": missing port");
    std::string host = address.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    beast::error_code ec;
    auto ip = asio::ip::make_address(host, ec);
    if (ec) return fail("address", ec);
    int port = 0;
    try {
        port = std::stoi(address.substr(colon + 1));
    } catch (...) {
        return std::unexpected("listen tcp " + address + ": bad port");
    }
    if (port < 0 || port > 65535) return std::unexpected("listen tcp " + address + ": bad port");

    auto impl = std::make_unique<Listener::Impl>();
    tcp::endpoint ep(ip, static_cast<unsigned short>(port));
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
    auto& impl = listener->impl();
    for (;;) {
        tcp::socket sock(impl.ioc);
        beast::error_code ec;
        impl.acceptor.accept(sock, ec);
        if (ec) {
            if (ec == asio::error::bad_descriptor) return;  // the listener is gone
            // Out of descriptors or memory: the connection waits in the backlog.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        sock.set_option(tcp::no_delay(true), ec);
        try {
            std::thread(serveConnection, std::move(sock), router).detach();
        } catch (const std::system_error&) {
            // No thread to be had: the connection is dropped, the loop goes on.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
}

}  // namespace velkora
