#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/server.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/test_servers.hpp"

using namespace velkora;
using namespace std::chrono_literals;
using test::Connection;

namespace {

int startServer(std::shared_ptr<Router> router) {
    auto l = listenTCP("127.0.0.1:0");
    EXPECT_TRUE(l) << l.error();
    if (!l) return 0;
    return test::serveUntilTestEnds(std::move(*l), router);
}

// The same server with shorter limits, so a test waits moments instead of a minute.
int startLimited(std::shared_ptr<Router> router, const ServerLimits& limits) {
    auto l = listenTCP("127.0.0.1:0");
    EXPECT_TRUE(l) << l.error();
    if (!l) return 0;
    return test::serveUntilTestEnds(std::move(*l), router, limits);
}

// Echoes what the handler saw, one line per item.
http::Response echo(const http::Request& r) {
    http::Response res;
    res.set("Content-Type", "text/plain");
    res.set("Content-Length", "999");  // wrong on purpose: the server frames replies itself
    res.body = r.method + " " + r.target + "\n" + "path=" + std::string(r.path()) + "\n" +
               "query=" + std::string(r.query()) + "\n" + "x-test=" + std::string(r.header("x-test").value_or("")) +
               "\n" + "body=" + std::to_string(r.body.size()) + "\n" + "remote=" + r.remoteAddr.substr(0, 10) + "\n";
    return res;
}

// A server with one counting echo route under /bridge/; other paths are left unrouted for the 404
// tests. The count is atomic because handlers run on connection threads while the test reads it.
// The handler captures this, so the object must stay where it was built and outlive its requests.
struct Served {
    std::shared_ptr<Router> router = std::make_shared<Router>();
    std::atomic<int> calls{0};
    int port = 0;
    Served() {
        router->handle("/bridge/", [this](const http::Request& r) {
            ++calls;
            return echo(r);
        });
        // Started last, once the route is in place, so no request can meet a half-built router.
        port = startServer(router);
    }
};

// What the server adds to every reply of the program, in its order.
const std::string kEveryReply =
    "X-Content-Type-Options: nosniff\r\n"
    "Content-Security-Policy: frame-ancestors 'none'\r\n"
    "X-Frame-Options: DENY\r\n"
    "Referrer-Policy: same-origin\r\n"
    "Cache-Control: no-store\r\n";
// ...and to every reply of a streamed route (the relay's: the service's replies).
const std::string kEveryStreamed =
    "X-Content-Type-Options: nosniff\r\n"
    "Content-Security-Policy: sandbox; frame-ancestors 'none'\r\n"
    "X-Frame-Options: DENY\r\n"
    "Referrer-Policy: same-origin\r\n"
    "Cache-Control: no-store\r\n";

// Compares against counts the caller took after a first request and a settled thread count. Close
// the client connections before calling: an open one still holds a descriptor here and may hold a
// thread in the server, which is in this same process.
void expectNoLeaks(int fds, int threads) {
    EXPECT_TRUE(test::backTo(fds, threads)) << "descriptors " << test::openDescriptors() << " (were " << fds
                                            << "), threads " << test::liveThreads() << " (were " << threads << ")";
}

}  // namespace

TEST(Server, ErrorRepliesAreExactBytesOnAKeptAliveConnection) {
    Served s;
    auto c = Connection::open(s.port);
    ASSERT_TRUE(c) << c.error();
    const std::string notFound =
        "HTTP/1.1 404 Not Found\r\n"
        "Content-Type: text/plain; charset=utf-8\r\n" +
        kEveryReply +
        "Content-Length: 19\r\n\r\n"
        "404 page not found\n";
    ASSERT_TRUE(c->send("GET /nothing-here HTTP/1.1\r\nHost: 127.0.0.1:47321\r\n\r\n"));
    EXPECT_EQ(c->readBytes(notFound.size()), notFound);
    ASSERT_TRUE(c->send("POST /bridge/version HTTP/1.1\r\nHost: 127.0.0.2:47321\r\nContent-Length: 2\r\n\r\n[]"));
    const std::string refused =
        "HTTP/1.1 403 Forbidden\r\n"
        "Content-Type: text/plain; charset=utf-8\r\n" +
        kEveryReply +
        "Content-Length: 10\r\n\r\n"
        "forbidden\n";
    EXPECT_EQ(c->readBytes(refused.size()), refused);
    // Nothing came between or after them: the next reply on the connection starts cleanly.
    ASSERT_TRUE(c->send("GET /nothing-here HTTP/1.1\r\nHost: 127.0.0.1:47321\r\n\r\n"));
    EXPECT_EQ(c->readBytes(notFound.size()), notFound);
    EXPECT_EQ(s.calls, 0);
}

// One accepted request and two refused ones go to the same path, so only Host and Origin can
// explain the difference. The final count of 1 shows the refused ones were stopped ahead of the
// handler, not merely answered with 403 after it ran.
TEST(Server, GuardStandsBeforeEveryRoute) {
    Served s;
    auto ok = test::request(s.port, "POST", "/bridge/version", {{"Host", "localhost:47321"}}, "[]");
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->status, 200);
    auto outside = test::request(s.port, "POST", "/bridge/version", {{"Origin", "https://evil.example"}}, "[]");
    ASSERT_TRUE(outside) << outside.error();
    EXPECT_EQ(outside->status, 403);
    EXPECT_EQ(outside->body, "forbidden\n");
    // The right host name is not enough: an Origin of localhost on port 3000 belongs to some other
    // local page and is refused like a foreign site.
    auto otherPort = test::request(s.port, "POST", "/bridge/version", {{"Origin", "http://localhost:3000"}}, "[]");
    ASSERT_TRUE(otherPort) << otherPort.error();
    EXPECT_EQ(otherPort->status, 403);
    EXPECT_EQ(s.calls, 1);
}

TEST(Server, HandlerSeesTheRequestAndALongBodyIsCutWithoutDesync) {
    Served s;
    auto c = Connection::open(s.port);
    ASSERT_TRUE(c) << c.error();
    // With the limit at 1048576 bytes, 1060921 are sent. The handler must see the first 1048576,
    // and the remaining 12345 must be read off the connection before the next request.
    std::string big(http::kBodyLimit + 12345, 'b');
    ASSERT_TRUE(c->send(test::requestBytes("POST", "/bridge/copy?x=1&y=2", {{"X-Test", "yes"}}, big)));
    auto r1 = c->readReply();
    ASSERT_TRUE(r1) << r1.error();
    EXPECT_EQ(r1->status, 200);
    // echo sets a Content-Length of 999; a match with the real body size shows that the server
    // replaced it.
    EXPECT_EQ(r1->header("Content-Length"), std::to_string(r1->body.size()));
    EXPECT_EQ(r1->body,
              "POST /bridge/copy?x=1&y=2\npath=/bridge/copy\nquery=x=1&y=2\nx-test=yes\nbody=1048576\n"
              "remote=127.0.0.1:\n");
    // The rest of the long body was read past: the next request parses cleanly.
    ASSERT_TRUE(c->send(test::requestBytes("POST", "/bridge/state",
                                           {{"Transfer-Encoding", "chunked"}}, "3\r\nabc\r\n0\r\n\r\n")));
    // The chunked body is 13 bytes on the wire, yet the handler must see 3: sizes and line ends
    // are framing and are removed first. A request line that arrives whole also shows that no byte
    // of the earlier long body was left over.
    auto r2 = c->readReply();
    ASSERT_TRUE(r2) << r2.error();
    EXPECT_NE(r2->body.find("POST /bridge/state\n"), std::string::npos);
    EXPECT_NE(r2->body.find("body=3\n"), std::string::npos);
    EXPECT_EQ(s.calls, 2);
}

TEST(Server, HeadGetsHeadersOnlyAndExpectContinueIsAnswered) {
    Served s;
    auto c = Connection::open(s.port);
    ASSERT_TRUE(c) << c.error();
    ASSERT_TRUE(c->send("HEAD /bridge/x HTTP/1.1\r\nHost: 127.0.0.1:47321\r\n\r\n"));
    auto h = c->readReply(true);
    ASSERT_TRUE(h) << h.error();
    EXPECT_EQ(h->status, 200);
    EXPECT_TRUE(h->body.empty());
    // The length is the one a GET would have had, though no body follows. The "0" default makes a
    // missing header fail in the same way as a zero length.
    EXPECT_NE(h->header("Content-Length").value_or("0"), "0");

    // Every request that asks gets its interim answer, also after one with a body.
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        // The head goes out alone. The body is held back until the interim answer arrives, so a
        // server that waited for the body first would leave both sides waiting and the read below
        // would fail.
        ASSERT_TRUE(c->send("POST /bridge/x HTTP/1.1\r\nHost: 127.0.0.1:47321\r\nExpect: 100-continue\r\n"
                            "Content-Length: 4\r\n\r\n"));
        // Exactly these bytes are read, which leaves the stream at the start of the final reply
        // for readReply below.
        const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
        EXPECT_EQ(c->readBytes(interim.size()), interim);
        ASSERT_TRUE(c->send("abcd"));
        auto r = c->readReply();
        ASSERT_TRUE(r) << r.error();
        EXPECT_NE(r->body.find("body=4\n"), std::string::npos);
    }
}

TEST(Server, MalformedRequestsGetA4xxOrACloseAndLeakNothing) {
    Served s;
    // Warm up once so lazily made process-wide things do not count as leaks.
    ASSERT_TRUE(test::request(s.port, "GET", "/bridge/warm"));
    // Taken after the warm-up request has finished, so its own thread is not part of the baseline.
    const int threads = test::settledThreads(), fds = test::openDescriptors();
    const int callsBefore = s.calls;

    // Each case is sent whole on a fresh connection. The bytes are a std::string so that one case
    // can carry a zero byte, which needs the explicit length: a string built from the literal
    // alone would stop there.
    struct Case {
        const char* name;
        std::string bytes;
        int status;  // 0: the server just closes
    } cases[] = {
        {"garbage request line", "GARBAGE\r\n\r\n", 400},
        {"bad version", "GET / HTTP/x.y\r\n\r\n", 400},
        {"space in target", "GET /a b HTTP/1.1\r\nHost: 127.0.0.1:47321\r\n\r\n", 400},
        {"header without colon", "GET / HTTP/1.1\r\nHost 127.0.0.1:47321\r\n\r\n", 400},
        {"control byte in header", std::string("GET / HTTP/1.1\r\nHost: 127.0.0.1:47321\r\nX: a\0b\r\n\r\n", 47), 400},
        {"huge header", "GET / HTTP/1.1\r\nHost: 127.0.0.1:47321\r\nX-Big: " + std::string(200000, 'a') + "\r\n\r\n", 431},
        {"two hosts", "GET / HTTP/1.1\r\nHost: 127.0.0.1:47321\r\nHost: localhost:47321\r\n\r\n", 400},
        {"no host", "GET / HTTP/1.1\r\n\r\n", 400},
        {"bad content length", "POST /bridge/x HTTP/1.1\r\nHost: 127.0.0.1:47321\r\nContent-Length: -5\r\n\r\n", 400},
        {"bad chunk size", "POST /bridge/x HTTP/1.1\r\nHost: 127.0.0.1:47321\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 0},
        {"short body", "POST /bridge/x HTTP/1.1\r\nHost: 127.0.0.1:47321\r\nContent-Length: 100\r\n\r\nonly this", 0},
        {"cut inside the head", "POST /bridge/x HTTP/1.1\r\nHost: 127.0", 0},
    };
    for (const auto& c : cases) {
        auto conn = Connection::open(s.port);
        ASSERT_TRUE(conn) << conn.error();
        ASSERT_TRUE(conn->send(c.bytes)) << c.name;
        if (c.status == 0) {
            ::shutdown(conn->fd(), SHUT_WR);  // the client is gone mid-request
            // Only the sending side was shut, so the reply can still be read. The end of input is
            // what lets the server give up at once: with 9 of 100 body bytes sent, it would
            // otherwise wait out its default 30 second progress limit.
            auto rest = conn->readToClose();
            ASSERT_TRUE(rest) << c.name;
            // This rules out success and nothing more, so an error reply before the close passes
            // too.
            EXPECT_EQ(rest->find("200 OK"), std::string::npos) << c.name;
        } else {
            auto r = conn->readReply();
            ASSERT_TRUE(r) << c.name << ": " << r.error();
            EXPECT_EQ(r->status, c.status) << c.name;
            // After a bad head the server cannot tell where the next request would begin, so the
            // connection must end with the error reply.
            EXPECT_TRUE(conn->closedByServer()) << c.name;
        }
    }
    // Clients that vanish with the connection idle, or mid-body of a streamed route.
    for (int i = 0; i < 20; ++i) {
        auto conn = Connection::open(s.port);
        ASSERT_TRUE(conn);
        // Odd rounds leave after 2 of 99999 promised body bytes, even rounds without sending
        // anything. Each connection goes out of scope at the end of its round.
        if (i % 2) conn->send("POST /bridge/x HTTP/1.1\r\nHost: 127.0.0.1:47321\r\nContent-Length: 99999\r\n\r\nab");
    }
    // Checked before the next request, which is well formed and would raise the count itself.
    EXPECT_EQ(s.calls, callsBefore) << "no malformed request reached the handler";
    auto after = test::request(s.port, "GET", "/bridge/still-serving");
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ(after->status, 200);
    expectNoLeaks(fds, threads);
}

// Opens 64 connections, the default limit in ServerLimits. With more, the server could close one
// that was still waiting for its request, and the test would fail for that reason.
TEST(Server, ManyConnectionsAtOnceThenAllThreadsEnd) {
    Served s;
    ASSERT_TRUE(test::request(s.port, "GET", "/bridge/warm"));
    const int threads = test::settledThreads(), fds = test::openDescriptors();
    {
        std::vector<Connection> open;
        for (int i = 0; i < 64; ++i) {
            auto c = Connection::open(s.port);
            ASSERT_TRUE(c) << c.error();
            open.push_back(std::move(*c));
        }
        // All requests are sent before any reply is read, so a server that handled one connection
        // to its end before taking the next would stall here.
        for (auto& c : open) ASSERT_TRUE(c.send("GET /bridge/x HTTP/1.1\r\nHost: 127.0.0.1:47321\r\n\r\n"));
        for (auto& c : open) {
            auto r = c.readReply();
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(r->status, 200);
            EXPECT_TRUE(r->keepAlive);
        }
        // Must run inside this block: the connections are still open and kept alive, so each still
        // has its thread. Leaving the block closes them, which the leak check needs.
        EXPECT_GE(test::liveThreads(), threads + 64);  // one thread per open connection
    }
    expectNoLeaks(fds, threads);
}

// Ending a server ends it whatever its connections are doing (kept alive and idle,
// half way through a head, in a handler, or waiting for a seat), joins every thread
// it started before stop() returns, and closes its port.
TEST(Server, StopEndsEveryConnectionAndJoinsEveryThread) {
    // The slow handlers stay busy until the servers are already stopping.
    std::atomic<int> inHandler{0};
    std::mutex gateMu;
    std::condition_variable gateCv;
    bool gateOpen = false;
    auto router = std::make_shared<Router>();
    router->handle("/bridge/", [&](const http::Request& r) {
        if (r.path() == "/bridge/slow") {
            ++inHandler;
            std::unique_lock lock(gateMu);
            gateCv.wait_for(lock, 10s, [&] { return gateOpen; });
        }
        return echo(r);
    });
    // A sanitizer's own helper thread starts with the process's first thread.
    std::thread([] {}).join();
    const int threads = test::settledThreads(), fds = test::openDescriptors();
    auto server = [&](std::size_t seats) {
        auto l = listenTCP("127.0.0.1:0");
        EXPECT_TRUE(l) << l.error();
        ServerLimits limits;
        limits.connections = seats;
        return std::make_unique<Server>(std::move(*l), router, limits);
    };
    auto open = [](int port, std::string_view bytes) {
        auto c = Connection::open(port);
        EXPECT_TRUE(c) << c.error();
        if (c && !bytes.empty()) {
            EXPECT_TRUE(c->send(bytes));
        }
        return std::move(*c);
    };
    const std::string slow = "GET /bridge/slow HTTP/1.1\r\nHost: 127.0.0.1:47321\r\n\r\n";
    {
        auto a = server(3), b = server(1);
        const int portA = a->port(), portB = b->port();
        std::vector<Connection> clients;
        clients.push_back(open(portA, "GET /bridge/x HTTP/1.1\r\nHost: 127.0.0.1:47321\r\n\r\n"));
        auto first = clients.back().readReply();
        ASSERT_TRUE(first) << first.error();
        ASSERT_TRUE(first->keepAlive);
        clients.push_back(open(portA, "GET /bridge/x HTTP/1.1\r\nHost: 127.0"));
        clients.push_back(open(portA, slow));
        // The only seat of b is busy: the next connection waits for it, and its accept with it.
        clients.push_back(open(portB, slow));
        ASSERT_TRUE(test::eventually([&] { return inHandler == 2; }));
        clients.push_back(open(portB, slow));
        std::this_thread::sleep_for(50ms);

        std::thread opener([&] {
            std::this_thread::sleep_for(300ms);
            std::lock_guard lock(gateMu);
            gateOpen = true;
            gateCv.notify_all();
        });
        b->stop();
        a->stop();
        opener.join();
        EXPECT_LE(test::liveThreads(), threads);
        // Closed (after a reply that was on its way, perhaps), or reset: the
        // connection that never had a seat goes unread.
        auto ended = [](Connection& c) {
            for (;;) {
                pollfd p{c.fd(), POLLIN, 0};
                if (::poll(&p, 1, 5000) != 1) return false;
                char buf[4096];
                auto n = ::recv(c.fd(), buf, sizeof buf, 0);
                if (n <= 0) return n == 0 || errno == ECONNRESET;
            }
        };
        for (std::size_t i = 0; i < clients.size(); ++i) EXPECT_TRUE(ended(clients[i])) << "connection " << i;
        EXPECT_FALSE(Connection::open(portA, 1s));
        EXPECT_FALSE(Connection::open(portB, 1s));
        EXPECT_EQ(inHandler, 2);  // the waiting connection was never served
    }
    expectNoLeaks(fds, threads);
}

TEST(Server, ListenErrorsNameTheAddressAndTheStep) {
    auto first = listenTCP("127.0.0.1:0");
    ASSERT_TRUE(first) << first.error();
    // The first listener stays open to the end of the test, so its port is certainly taken and the
    // second attempt gets as far as bind before failing.
    auto address = "127.0.0.1:" + std::to_string((*first)->port());
    auto second = listenTCP(address);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().rfind("listen tcp " + address + ": bind: ", 0), 0u) << second.error();
    // In turn: no port at all, a port above 65535, an empty port, trailing text after the number,
    // and a bracket that is not closed. The address must be repeated in the error exactly as
    // given.
    for (const char* bad : {"nonsense", "127.0.0.1:99999", "127.0.0.1:", "127.0.0.1:80x", "[::1"}) {
        auto r = listenTCP(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_TRUE(r.error().starts_with(std::string("listen tcp ") + bad + ": ")) << r.error();
    }
}

TEST(Server, RepliesAreFramedByTheServerForEachVersionAndKind) {
    auto router = std::make_shared<Router>();
    router->handle("/plain/", [](const http::Request& r) {
        http::Response res;
        res.set("X-Kind", "plain");
        res.set("X-Split", "a\r\nInjected: yes");  // would split the head: left out
        res.body = "hi";
        if (r.path() == "/plain/204") res.status = 204;
        return res;
    });
    router->handleStream("/stream/", [](http::Exchange& ex) {
        const auto path = ex.request().path();
        if (path == "/stream/chunked") {
            ex.writeHead(200, {{"X-Kind", "stream"}}, std::nullopt);
            ex.writeBody("abc");
            ex.writeBody("defgh");
            ex.finish();
        } else if (path == "/stream/short") {
            ex.writeHead(200, {}, 10);
            ex.writeBody("abc");
            EXPECT_FALSE(ex.finish()) << "a reply shorter than announced must not end as complete";
        } else {
            ex.writeHead(200, {}, 3);
            EXPECT_FALSE(ex.writeBody("abcd")) << "more than announced";
        }
    });
    const int port = startServer(router);

    struct Case {
        const char* name;
        std::string request;
        std::string reply;  // exact bytes
        bool closed;        // the server closes after the reply
    } cases[] = {
        {"1.1 kept", "GET /plain/x HTTP/1.1\r\nHost: 127.0.0.1:47321\r\n\r\n",
         "HTTP/1.1 200 OK\r\nX-Kind: plain\r\n" + kEveryReply + "Content-Length: 2\r\n\r\nhi", false},
        {"1.1 close", "GET /plain/x HTTP/1.1\r\nHost: 127.0.0.1:47321\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 200 OK\r\nX-Kind: plain\r\n" + kEveryReply + "Connection: close\r\nContent-Length: 2\r\n\r\nhi", true},
        {"1.0", "GET /plain/x HTTP/1.0\r\nHost: 127.0.0.1:47321\r\n\r\n", "HTTP/1.0 200 OK\r\nX-Kind: plain\r\n" + kEveryReply + "Content-Length: 2\r\n\r\nhi", true},
        {"1.0 keep-alive", "GET /plain/x HTTP/1.0\r\nHost: 127.0.0.1:47321\r\nConnection: keep-alive\r\n\r\n",
         "HTTP/1.0 200 OK\r\nX-Kind: plain\r\n" + kEveryReply + "Connection: keep-alive\r\nContent-Length: 2\r\n\r\nhi", false},
        {"204 drops the body", "GET /plain/204 HTTP/1.1\r\nHost: 127.0.0.1:47321\r\n\r\n",
         "HTTP/1.1 204 No Content\r\nX-Kind: plain\r\n" + kEveryReply + "\r\n", false},
        {"streamed, length unknown", "GET /stream/chunked HTTP/1.1\r\nHost: 127.0.0.1:47321\r\n\r\n",
         "HTTP/1.1 200 OK\r\nX-Kind: stream\r\n" + kEveryStreamed + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n5\r\ndefgh\r\n0\r\n\r\n", false},
        {"streamed to 1.0, ends by closing", "GET /stream/chunked HTTP/1.0\r\nHost: 127.0.0.1:47321\r\nConnection: keep-alive\r\n\r\n",
         "HTTP/1.0 200 OK\r\nX-Kind: stream\r\n" + kEveryStreamed + "\r\nabcdefgh", true},
        {"streamed shorter than announced", "GET /stream/short HTTP/1.1\r\nHost: 127.0.0.1:47321\r\n\r\n",
         "HTTP/1.1 200 OK\r\n" + kEveryStreamed + "Content-Length: 10\r\n\r\nabc", true},
        {"streamed longer than announced", "GET /stream/long HTTP/1.1\r\nHost: 127.0.0.1:47321\r\n\r\n", "", true},
    };
    for (const auto& c : cases) {
        // A kept connection shows by staying open past a short deadline.
        auto conn = Connection::open(port, c.closed ? 10s : 500ms);
        ASSERT_TRUE(conn) << conn.error();
        ASSERT_TRUE(conn->send(c.request)) << c.name;
        if (c.closed) {
            auto all = conn->readToClose();
            ASSERT_TRUE(all) << c.name << ": " << all.error();
            EXPECT_EQ(*all, c.reply) << c.name;
        } else {
            EXPECT_EQ(conn->readBytes(c.reply.size()), c.reply) << c.name;
            EXPECT_FALSE(conn->closedByServer()) << c.name;
        }
    }
}

// Connections that hold a thread without moving: one that never sends, one whose
// head stops halfway, one kept alive with nothing more to ask, one whose body
// stalls. Each ends within its limit, and a connection that does its part stays.
TEST(ServerLimits, ConnectionsThatWaitAreClosedWithinTheirLimits) {
    auto router = std::make_shared<Router>();
    router->handle("/bridge/", echo);
    // Idle is three times head so that the last part of this test can pause for longer than one
    // and shorter than the other. If the two were close, it could not tell which limit was
    // applied.
    ServerLimits limits;
    limits.head = 400ms;
    limits.idle = 1200ms;
    limits.progress = 400ms;
    int port = startLimited(router, limits);
    ASSERT_TRUE(test::request(port, "GET", "/bridge/warm"));
    const int threads = test::settledThreads(), fds = test::openDescriptors();

    struct Case {
        const char* name;
        std::string bytes;
        bool replied;  // a whole request first, then nothing
        std::chrono::milliseconds atLeast;
    } cases[] = {
        {"silent", "", false, limits.head},
        {"half a head", "GET /bridge/x HTTP/1.1\r\nHost: 127.0.0.1:47321\r\n", false, limits.head},
        {"kept alive, idle", "GET /bridge/x HTTP/1.1\r\nHost: 127.0.0.1:47321\r\n\r\n", true, limits.idle},
        {"stalled body", "POST /bridge/x HTTP/1.1\r\nHost: 127.0.0.1:47321\r\nContent-Length: 100\r\n\r\nten bytes.", false,
         limits.progress},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto conn = Connection::open(port);
        ASSERT_TRUE(conn) << conn.error();
        auto started = std::chrono::steady_clock::now();
        if (!c.bytes.empty()) {
            ASSERT_TRUE(conn->send(c.bytes));
        }
        if (c.replied) {
            auto r = conn->readReply();
            ASSERT_TRUE(r) << r.error();
            EXPECT_TRUE(r->keepAlive);
            // The idle wait starts after the reply, so the clock is restarted; otherwise the time
            // spent on the request would count towards it.
            started = std::chrono::steady_clock::now();
        }
        ASSERT_TRUE(conn->closedByServer());
        auto took = std::chrono::steady_clock::now() - started;
        // The server may start its clock slightly before the test does, hence the 50 ms of slack.
        // The upper bound is wide for slow machines: the idle case passes from 1150 ms to just
        // under 4200 ms.
        EXPECT_GE(took, c.atLeast - 50ms);
        EXPECT_LT(took, c.atLeast + 3s);
    }

    // A client that keeps talking is not cut: three requests, each just inside the
    // idle limit and longer than a head may take.
    auto conn = Connection::open(port);
    ASSERT_TRUE(conn);
    for (int i = 0; i < 3; ++i) {
        // Sleeps 600 ms, past the 400 ms head limit but within the 1200 ms idle limit. The request
        // survives only if the head limit is counted from its first byte and not from the previous
        // reply.
        if (i > 0) std::this_thread::sleep_for(limits.head + 200ms);
        ASSERT_TRUE(conn->send("GET /bridge/again HTTP/1.1\r\nHost: 127.0.0.1:47321\r\n\r\n"));
        auto r = conn->readReply();
        ASSERT_TRUE(r) << i << ": " << r.error();
        EXPECT_EQ(r->status, 200);
    }
    // Closed by hand because the leak check runs in the same scope and would otherwise count this
    // connection.
    conn->close();
    expectNoLeaks(fds, threads);
}

// A refusal is answered at once and the connection closed: the server does not
// read (or wait for) a body it would throw away. A short body already here is
// taken, and the connection stays.
TEST(ServerLimits, ARefusalClosesTheConnectionInsteadOfReadingItsBody) {
    Served s;
    auto c = Connection::open(s.port);
    ASSERT_TRUE(c) << c.error();
    auto started = std::chrono::steady_clock::now();
    // Announces 100000000 bytes and sends 11. A server that tried to read the rest would sit until
    // its 30 second progress limit, well past the 5 seconds allowed below.
    ASSERT_TRUE(c->send("POST /bridge/x HTTP/1.1\r\nHost: evil.example\r\nContent-Length: 100000000\r\n\r\nfirst bytes"));
    auto r = c->readReply();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 403);
    EXPECT_FALSE(r->keepAlive);
    EXPECT_TRUE(c->closedByServer());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

    auto kept = Connection::open(s.port);
    ASSERT_TRUE(kept);
    // Both requests go out in one write, so the two body bytes are followed directly by the next
    // request line. The second reply can only be right if exactly those two bytes were taken. Only
    // the GET reaches the counting handler.
    ASSERT_TRUE(kept->send("POST /nothing HTTP/1.1\r\nHost: 127.0.0.1:47321\r\nContent-Length: 2\r\n\r\n[]"
                           "GET /bridge/x HTTP/1.1\r\nHost: 127.0.0.1:47321\r\n\r\n"));
    auto miss = kept->readReply();
    ASSERT_TRUE(miss) << miss.error();
    EXPECT_EQ(miss->status, 404);
    EXPECT_TRUE(miss->keepAlive);
    auto next = kept->readReply();
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(next->status, 200);
    EXPECT_EQ(s.calls, 1);
}

// More connections than the server serves at once: idle ones give up their seats
// to new ones, so a flood of them never locks a page out, and the threads stay
// within the limit. When every seat is busy, a new connection waits its turn.
TEST(ServerLimits, AFloodOfIdleConnectionsNeverLocksOutRequests) {
    auto router = std::make_shared<Router>();
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    int holding = 0;
    router->handle("/bridge/", echo);
    router->handle("/bridge/hold", [&](const http::Request& r) {
        std::unique_lock lock(mu);
        ++holding;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        return echo(r);
    });
    ServerLimits limits;
    limits.connections = 6;
    int port = startLimited(router, limits);
    ASSERT_TRUE(test::request(port, "GET", "/bridge/warm"));
    const int threads = test::settledThreads(), fds = test::openDescriptors();
    {
        std::vector<Connection> idle;
        for (int i = 0; i < 120; ++i) {
            auto c = Connection::open(port);
            ASSERT_TRUE(c) << c.error();
            idle.push_back(std::move(*c));
        }
        for (int round = 0; round < 3; ++round) {
            std::vector<std::thread> page;
            std::atomic<int> ok{0};
            for (int i = 0; i < 6; ++i)
                page.emplace_back([&] {
                    // Behind the flood in the queue: each of it is taken in turn (slowly under
                    // the sanitizers), but none holds a seat the page needs.
                    auto r = test::request(port, "GET", "/bridge/page", {}, {}, 30s);
                    if (r && r->status == 200) ++ok;
                });
            for (auto& t : page) t.join();
            EXPECT_EQ(ok, 6) << "round " << round;
        }
        // Connections that lost their seat end on their own threads, which a busy
        // machine may not have run yet (a loaded 2-core run counted 129): the bound
        // is on what stays.
        EXPECT_TRUE(test::eventually([&] { return test::liveThreads() <= threads + 6 + 2; }, 5s))
            << test::liveThreads() << " threads (were " << threads << ")";

        // Every seat busy: the next connection is served once one is free.
        std::vector<std::thread> busy;
        for (int i = 0; i < 6; ++i) busy.emplace_back([&] { (void)test::request(port, "GET", "/bridge/hold"); });
        {
            std::unique_lock lock(mu);
            ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return holding == 6; }));
        }
        std::atomic<int> late{0};
        std::thread waiting([&] {
            auto r = test::request(port, "GET", "/bridge/late");
            late = r ? r->status : -1;
        });
        auto early = Connection::open(port);  // one more, which must also wait, not take a busy seat
        ASSERT_TRUE(early);
        ASSERT_TRUE(early->send("GET /bridge/x HTTP/1.1\r\nHost: 127.0.0.1:47321\r\n\r\n"));
        EXPECT_EQ(early->readFor(300ms), "") << "no seat was free";
        {
            std::lock_guard lock(mu);
            release = true;
        }
        cv.notify_all();
        for (auto& t : busy) t.join();
        waiting.join();
        EXPECT_EQ(late, 200);
        auto r = early->readReply();
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->status, 200);
    }
    expectNoLeaks(fds, threads);
}

// The newest connection takes the seat of an idle one, but not of one that has only
// just connected: its first request may still be on its way (a loaded machine sends
// it late), and giving its seat away would drop that request.
TEST(ServerLimits, AJustConnectedClientKeepsItsSeatForItsFirstRequest) {
    auto router = std::make_shared<Router>();
    router->handle("/bridge/", echo);
    ServerLimits limits;
    limits.connections = 1;
    int port = startLimited(router, limits);
    auto first = Connection::open(port);
    ASSERT_TRUE(first) << first.error();
    auto second = Connection::open(port);  // arrives while the first has sent nothing
    ASSERT_TRUE(second) << second.error();
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(first->send("GET /bridge/first HTTP/1.1\r\nHost: 127.0.0.1:47321\r\n\r\n"));
    auto r = first->readReply();
    ASSERT_TRUE(r) << "the first connection lost its seat: " << r.error();
    EXPECT_EQ(r->status, 200);
    // Idle after its request, the first gives its seat to the second.
    ASSERT_TRUE(second->send("GET /bridge/second HTTP/1.1\r\nHost: 127.0.0.1:47321\r\n\r\n"));
    auto s = second->readReply();
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->status, 200);
}
