/*
 * Speaks HTTP/1.1 to a server on the loopback address over plain sockets, polling with a timeout
 * before each send and receive. Received bytes gather in the connection's pending_ buffer through
 * fill(), and the read methods take what they need from it, so bytes past one reply remain for the
 * next read. The one-shot request functions compose the bytes, open a fresh connection, send, and
 * parse one reply; they differ in whether the key from the file set by useKeyFile may be added.
 * The functions at the end count this process's /proc entries so that tests can wait for
 * descriptors and threads to go away.
 */
#include "tests/support/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "tests/support/temp_dir.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace velkora::test {
namespace bh = boost::beast::http;

// Gives the first match, ignoring case; later fields of the same name are reachable only through
// headers.
std::optional<std::string> Reply::header(std::string_view name) const {
    for (const auto& h : headers)
        if (boost::beast::iequals(h.name, name)) return h.value;
    return std::nullopt;
}

std::expected<Connection, std::string> Connection::open(int port, std::chrono::milliseconds timeout) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(std::string("socket failed"));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // Saved first, because ::close may overwrite errno.
        int err = errno;
        ::close(fd);
        return std::unexpected("connect: " + std::string(std::strerror(err)));
    }
    // Small writes leave at once instead of waiting for earlier data to be acknowledged.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return Connection(fd, timeout);
}

// The source is left with -1, so exactly one object closes the descriptor; bytes already received
// move along with it.
Connection::Connection(Connection&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), timeout_(o.timeout_), pending_(std::move(o.pending_)) {}
Connection& Connection::operator=(Connection&& o) noexcept {
    // Without this test, a self-move would close the descriptor it is about to keep.
    if (this != &o) {
        close();
        fd_ = std::exchange(o.fd_, -1);
        timeout_ = o.timeout_;
        pending_ = std::move(o.pending_);
    }
    return *this;
}
Connection::~Connection() { close(); }

void Connection::close() {
    if (fd_ >= 0) ::close(fd_);
    // Makes a second close harmless. pending_ is kept, so bytes that had already arrived can still
    // be read.
    fd_ = -1;
}

// The timeout applies to each wait, not to the whole send; after a partial write, remove_prefix
// leaves the unsent rest for the next round.
bool Connection::send(std::string_view bytes) {
    while (!bytes.empty()) {
        pollfd p{fd_, POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(timeout_.count())) <= 0) return false;
        // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE could
        // end the test process.
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

long Connection::fill() {
    pollfd p{fd_, POLLIN, 0};
    int r;
    do r = ::poll(&p, 1, static_cast<int>(timeout_.count()));
    while (r < 0 && errno == EINTR);
    // A timeout (0) and a poll error both end here; a hang-up counts as ready, so recv reports it
    // below.
    if (r <= 0) return -1;
    char buf[65536];
    ssize_t n;
    do n = ::recv(fd_, buf, sizeof buf, 0);
    while (n < 0 && errno == EINTR);
    if (n < 0) return -1;
    pending_.append(buf, static_cast<std::size_t>(n));
    return n;
}

std::expected<Reply, std::string> Connection::readReply(bool head) {
    bh::response_parser<bh::string_body> parser;
    // Lifts Beast's default body limit, which would fail a large reply.
    parser.body_limit(boost::none);
    parser.eager(true);
    // A reply to HEAD may announce a Content-Length yet carry no body; without skip the parser
    // would wait for it until the deadline.
    if (head) parser.skip(true);
    for (;;) {
        if (!pending_.empty()) {
            boost::beast::error_code ec;
            auto used = parser.put(boost::asio::buffer(pending_), ec);
            // need_more only means the buffer ends inside an element: the unused bytes stay in
            // pending_ and are offered again once fill() has added more.
            if (ec && ec != bh::error::need_more) return std::unexpected("bad reply: " + ec.message());
            pending_.erase(0, used);
            if (parser.is_done()) break;
            if (used > 0) continue;
        }
        long n = fill();
        if (n < 0) return std::unexpected(std::string("no complete reply in time"));
        if (n == 0) {
            if (!parser.got_some()) return std::unexpected(std::string("connection closed before any reply"));
            boost::beast::error_code ec;
            // For a body with neither a length nor chunking, the close is its regular end; with
            // other framing put_eof reports a cut-off message.
            parser.put_eof(ec);
            if (ec) return std::unexpected("connection closed: " + ec.message());
            break;
        }
    }
    // A 1xx interim answer is not the reply.
    auto& msg = parser.get();
    // The next call starts a fresh parser on what is left in pending_, so a 100 followed by a 200
    // in one packet yields the 200.
    if (msg.result_int() >= 100 && msg.result_int() < 200) return readReply(head);
    Reply r;
    r.status = static_cast<int>(msg.result_int());
    for (const auto& f : msg) r.headers.push_back({std::string(f.name_string()), std::string(f.value())});
    r.body = std::move(msg.body());
    r.keepAlive = msg.keep_alive();
    return r;
}

// The result includes bytes left over from earlier reads. On failure they are copied into the
// message and also stay in pending_.
std::expected<std::string, std::string> Connection::readToClose() {
    for (;;) {
        long n = fill();
        if (n < 0) return std::unexpected("still open; got so far: " + pending_);
        if (n == 0) return std::exchange(pending_, {});
    }
}

// Returns leftover bytes without waiting. An empty result may mean a close, a timeout or an error.
std::string Connection::readSome() {
    if (pending_.empty()) fill();
    return std::exchange(pending_, {});
}

std::string Connection::readFor(std::chrono::milliseconds wait) {
    // fill() takes its wait from timeout_, so the value is swapped for this loop and put back
    // afterwards. The wait starts anew after each arrival.
    auto saved = timeout_;
    timeout_ = wait;
    while (fill() > 0) {
    }
    timeout_ = saved;
    return std::exchange(pending_, {});
}

// With "abcdef" pending and a count of 4, it returns "abcd" without touching the socket and keeps
// "ef".
std::string Connection::readBytes(std::size_t count) {
    while (pending_.size() < count && fill() > 0) {
    }
    std::string out = pending_.substr(0, count);
    pending_.erase(0, out.size());
    return out;
}

// Data arriving before the close goes to pending_ and restarts the wait; a receive error gives
// false, as a timeout does.
bool Connection::closedByServer() {
    for (;;) {
        long n = fill();
        if (n < 0) return false;
        if (n == 0) return true;
    }
}

namespace {
std::mutex g_keyMu;
std::filesystem::path g_keyFile;

// The program's key, sent as it would be by its own page: only to the routes that
// need it, and only when the test sent no key or cookie of its own.
bool wantsKey(std::string_view target, const std::vector<http::Header>& headers) {
    // The trailing slash is part of the match: "/bridge" alone gets no key.
    if (!target.starts_with("/bridge/") && !target.starts_with("/api/app/")) return false;
    for (const auto& h : headers)
        if (boost::beast::iequals(h.name, "X-Velkora-Key") || boost::beast::iequals(h.name, "Cookie")) return false;
    return true;
}

std::string bytesOf(std::string_view method, std::string_view target, const std::vector<http::Header>& headers,
                    std::string_view body, bool withKey) {
    std::string out = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
    // A Host or length header from the caller goes out unchanged, even with a wrong value, and
    // suppresses the default. Otherwise the body "abc" gets "Content-Length: 3", and an empty body
    // gets no length.
    bool host = false, length = false;
    for (const auto& h : headers) {
        host = host || boost::beast::iequals(h.name, "Host");
        length = length || boost::beast::iequals(h.name, "Content-Length") ||
                 boost::beast::iequals(h.name, "Transfer-Encoding");
    }
    if (!host) out += "Host: 127.0.0.1:47321\r\n";
    for (const auto& h : headers) out += h.name + ": " + h.value + "\r\n";
    if (withKey && wantsKey(target, headers))
        if (auto key = instanceKey(); !key.empty()) out += "X-Velkora-Key: " + key + "\r\n";
    if (!length && !body.empty()) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += "\r\n";
    out += body;
    return out;
}

// The method comes separately from the bytes because readReply must know whether a body follows.
std::expected<Reply, std::string> exchange(int port, std::string_view method, const std::string& bytes,
                                           std::chrono::milliseconds timeout) {
    auto c = Connection::open(port, timeout);
    if (!c) return std::unexpected(c.error());
    if (!c->send(bytes)) return std::unexpected(std::string("send failed"));
    return c->readReply(method == "HEAD");
}
}  // namespace

void useKeyFile(std::filesystem::path file) {
    std::lock_guard lock(g_keyMu);
    g_keyFile = std::move(file);
}

// Reads the file on each call, outside the lock, which covers only the path. The content is not
// trimmed, so it goes into the header line as it stands.
std::string instanceKey() {
    std::filesystem::path file;
    {
        std::lock_guard lock(g_keyMu);
        file = g_keyFile;
    }
    if (file.empty()) return {};
    return readFile(file);
}

std::string requestBytes(std::string_view method, std::string_view target, const std::vector<http::Header>& headers,
                         std::string_view body) {
    return bytesOf(method, target, headers, body, true);
}

std::expected<Reply, std::string> request(int port, std::string_view method, std::string_view target,
                                          std::vector<http::Header> headers, std::string_view body,
                                          std::chrono::milliseconds timeout) {
    return exchange(port, method, bytesOf(method, target, headers, body, true), timeout);
}

std::expected<Reply, std::string> rawRequest(int port, std::string_view method, std::string_view target,
                                             std::vector<http::Header> headers, std::string_view body,
                                             std::chrono::milliseconds timeout) {
    return exchange(port, method, bytesOf(method, target, headers, body, false), timeout);
}

// The count includes the descriptor the iteration itself opens, equally in each call, so
// comparisons hold.
int openDescriptors() {
    int n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

int liveThreads() {
    int n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// Two equal readings 30 ms apart count as settled: 9, 7, 7 returns 7. After 100 rounds, about 3 s,
// the last reading is returned anyway.
int settledThreads() {
    int last = liveThreads();
    for (int i = 0; i < 100; ++i) {
        std::this_thread::sleep_for(30ms);
        int now = liveThreads();
        if (now == last) return now;
        last = now;
    }
    return last;
}

bool backTo(int descriptors, int threads) {
    auto until = std::chrono::steady_clock::now() + 10s;
    // Counts below the given ones also pass, and the first check comes before any sleep.
    while (openDescriptors() > descriptors || liveThreads() > threads) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

}  // namespace velkora::test
