#pragma once
// A test client for the local server and its stand-ins: plain sockets with a
// deadline on every wait, so a test fails instead of hanging.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/http.hpp"

namespace velkora::test {

using namespace std::chrono_literals;

struct Reply {
    int status = 0;
    std::vector<http::Header> headers;
    std::string body;
    bool keepAlive = false;
    std::optional<std::string> header(std::string_view name) const;
};

class Connection {
public:
    // Connects to 127.0.0.1:port.
    static std::expected<Connection, std::string> open(int port, std::chrono::milliseconds timeout = 10s);
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    ~Connection();

    bool send(std::string_view bytes);
    // Reads one reply (framed by its headers); `head` for replies to HEAD.
    std::expected<Reply, std::string> readReply(bool head = false);
    // Reads until the server closes the connection (or the deadline passes).
    std::expected<std::string, std::string> readToClose();
    // Waits for some bytes (up to the deadline) and returns what has arrived; empty at the end.
    std::string readSome();
    // Reads whatever arrives until nothing more comes for `wait`.
    std::string readFor(std::chrono::milliseconds wait);
    // Reads until `count` bytes have come (or the server closed, or the deadline
    // passed) and returns them; bytes past `count` stay for the next read.
    std::string readBytes(std::size_t count);
    // True when the server closed the connection within the deadline.
    bool closedByServer();
    void close();
    int fd() const { return fd_; }

private:
    Connection(int fd, std::chrono::milliseconds timeout) : fd_(fd), timeout_(timeout) {}
    // Reads some bytes into pending_; 0 at end, -1 on error or deadline.
    long fill();
    int fd_ = -1;
    std::chrono::milliseconds timeout_;
    std::string pending_;
};

// One request on a fresh connection. Host defaults to "127.0.0.1:47321" (the
// name the access guard admits), whatever port the server really listens on.
std::expected<Reply, std::string> request(int port, std::string_view method, std::string_view target,
                                          std::vector<http::Header> headers = {}, std::string_view body = {},
                                          std::chrono::milliseconds timeout = 10s);

// The request's bytes, for tests that send them themselves.
std::string requestBytes(std::string_view method, std::string_view target, const std::vector<http::Header>& headers,
                         std::string_view body);

// Descriptors and threads of this process, for leak checks.
int openDescriptors();
int liveThreads();
// The thread count once threads of finished connections have ended.
int settledThreads();
// Waits (up to 10 s) until descriptors and threads are back to at most these counts.
bool backTo(int descriptors, int threads);

}  // namespace velkora::test
