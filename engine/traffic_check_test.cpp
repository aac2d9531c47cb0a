// The traffic check: its probe URL, its period setting, when checks are due, and one check
// against a stand-in for the engine's HTTP inbound.
#include "engine/traffic_check.hpp"

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <thread>

namespace velkora {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

TEST(CheckTarget, TakesTheProbeUrlApart) {
    struct Case {
        const char* url;
        bool tls;
        const char* host;
        const char* port;
        const char* path;
    };
    // Together these cover both default ports, an explicit port, a dropped fragment, IPv6 brackets
    // removed from the host, and a query without a path.
    for (const auto& c : {Case{"https://probe.velkora.test/generate_204", true, "probe.velkora.test", "443", "/generate_204"},
                          Case{"http://127.0.0.1:8080/generate_204?x=1#f", false, "127.0.0.1", "8080", "/generate_204?x=1"},
                          Case{"https://[::1]:8443", true, "::1", "8443", "/"},
                          Case{"http://example.org?q", false, "example.org", "80", "/?q"}}) {
        SCOPED_TRACE(c.url);
        auto t = checkTarget(c.url);
        ASSERT_TRUE(t) << t.error();
        EXPECT_EQ(t->tls, c.tls);
        EXPECT_EQ(t->host, c.host);
        EXPECT_EQ(t->port, c.port);
        EXPECT_EQ(t->path, c.path);
    }
    // In order: two bad schemes, two empty hosts, port 0, a port above 65535, trailing text after
    // the port, credentials, and an unclosed bracket.
    for (const char* bad : {"", "ftp://x/", "https://", "https://:443/", "http://h:0/", "http://h:99999/",
                            "http://h:8x/", "https://user:pw@h/", "https://[::1/"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(checkTarget(bad));
    }
}

TEST(TrafficCheckPeriod, TestsMayOnlyShortenIt) {
    EXPECT_EQ(trafficCheckPeriod(nullptr), 30s);
    EXPECT_EQ(trafficCheckPeriod(""), 30s);
    EXPECT_EQ(trafficCheckPeriod("2000"), 2s);
    EXPECT_EQ(trafficCheckPeriod("1000"), 1s);
    // "999", "0" and "-5" parse but are under a second, "60000" is over the default, "2s" and
    // "2000 " leave characters unread, and "abc" has no number.
    for (const char* v : {"999", "0", "-5", "60000", "2s", "2000 ", "abc"}) EXPECT_EQ(trafficCheckPeriod(v), 30s) << v;
}

TEST(CheckSchedule, FirstAtOnThenAPeriodApartWhileWatched) {
    using C = CheckSchedule::Clock;
    // The schedule reads no clock, so any fixed point will do and half a minute passes without
    // waiting.
    const C::time_point t0{};
    CheckSchedule s(30s);
    EXPECT_FALSE(s.due(t0)) << "nothing while off";
    s.watched(t0);
    s.connected();
    EXPECT_EQ(s.due(t0), t0);
    s.started(t0);
    s.watched(t0 + 1s);
    EXPECT_EQ(s.due(t0 + 1s), t0 + 30s);
    // A look every second keeps each pause under the 3 s gap, so none of them counts as a return
    // and the due time stays at 0 + 30 s.
    for (auto t = 2s; t <= 30s; t += 1s) s.watched(t0 + t);
    EXPECT_EQ(s.due(t0 + 30s), t0 + 30s) << "due now";
    s.started(t0 + 30s);
    EXPECT_EQ(s.due(t0 + 30s), t0 + 60s);
}

TEST(CheckSchedule, RestsWhileNobodyLooksAndChecksAtOnceOnReturn) {
    using C = CheckSchedule::Clock;
    const C::time_point t0{};
    CheckSchedule s(30s);
    s.watched(t0);
    s.connected();
    s.started(t0);
    // The page went to another screen at once (or was hidden): the reads stop.
    EXPECT_FALSE(s.due(t0 + 31s));
    // The last look was at 0, far beyond the gap, so even an overdue check is held back.
    EXPECT_FALSE(s.due(t0 + 10min));
    s.watched(t0 + 10min);
    EXPECT_EQ(s.due(t0 + 10min), t0 + 10min) << "shown again: at once";
    s.started(t0 + 10min);
    // A read a second late is still the same look; only a pause over the gap counts as a return.
    s.watched(t0 + 10min + CheckSchedule::kWatchGap);
    // The pause equals the gap exactly and the comparison is strict, so the next check stays a
    // full period after the one at 10 min.
    EXPECT_EQ(s.due(t0 + 10min + CheckSchedule::kWatchGap), t0 + 10min + 30s);
    s.disconnected();
    EXPECT_FALSE(s.due(t0 + 11min));
    s.connected();
    // The last look is 57 s old by now, yet the request made by connected is tested before the gap
    // and wins.
    EXPECT_EQ(s.due(t0 + 11min), t0 + 11min) << "a new connection is checked at once";
}

// A stand-in for the engine's HTTP inbound: answers each request with `reply`, or nothing.
class FakeInbound {
public:
    explicit FakeInbound(std::string reply) : reply_(std::move(reply)) {
        acceptor_.listen();
        // The first accept is queued before the thread starts; with no work pending, run would
        // return immediately.
        accept();
        thread_ = std::thread([this] { io_.run(); });
    }
    ~FakeInbound() {
        // The thread uses the members, so it must be stopped and joined before they are destroyed.
        io_.stop();
        thread_.join();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    std::string lastRequest() {
        // The io thread writes last_ while the test thread reads it, so a copy is taken under the
        // lock.
        std::lock_guard lock(mu_);
        return last_;
    }

private:
    void accept() {
        acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
            if (ec) return;
            auto s = std::make_shared<tcp::socket>(std::move(socket));
            kept_.push_back(s);
            auto buf = std::make_shared<asio::streambuf>();
            // The handler holds the socket and the buffer, which keeps both alive until the read
            // completes.
            asio::async_read_until(*s, *buf, "\r\n\r\n", [this, s, buf](boost::system::error_code ec, std::size_t) {
                if (ec) return;
                {
                    std::lock_guard lock(mu_);
                    // Recorded before the reply is written, so a check that has received its
                    // answer finds its request here.
                    last_.assign(asio::buffers_begin(buf->data()), asio::buffers_end(buf->data()));
                }
                // The write refers to reply_ without copying it; the member outlives the io
                // thread. An empty reply leaves the client waiting on an open connection.
                if (!reply_.empty()) asio::async_write(*s, asio::buffer(reply_), [s](boost::system::error_code, std::size_t) {});
            });
            // Each accept takes one connection, so the next must be queued here.
            accept();
        });
    }
    std::string reply_;
    asio::io_context io_;
    // Port 0 lets the system pick a free port, which port() reads back.
    tcp::acceptor acceptor_{io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
    std::vector<std::shared_ptr<tcp::socket>> kept_;  // silent connections stay open
    std::mutex mu_;
    std::string last_;
    std::thread thread_;
};

#ifndef _WIN32  // WinHTTP's side is run with the real engine under Wine
TEST(CheckTraffic, AnAnswerOfTheFarEndPassesAProxysErrorDoesNot) {
    std::atomic<bool> cancel{false};
    struct Case {
        const char* reply;
        bool passes;
    };
    // Any status below 500 passes, even 404, because the far end produced it. The last reply fails
    // because its head cannot be parsed as HTTP.
    for (const auto& c : {Case{"HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n", true},
                          Case{"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", true},
                          Case{"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n", false},
                          Case{"HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\n\r\n", false},
                          Case{"garbage\r\n\r\n", false}}) {
        SCOPED_TRACE(c.reply);
        FakeInbound inbound(c.reply);
        auto r = checkTraffic("http://probe.velkora.test/generate_204", inbound.port(), 2s, cancel);
        EXPECT_EQ(r.has_value(), c.passes) << (r ? "" : r.error());
        // A plain http probe names the whole URL in its request line, the form a proxy expects;
        // the client itself never looks up the host.
        EXPECT_TRUE(inbound.lastRequest().starts_with("GET http://probe.velkora.test/generate_204 HTTP/1.1\r\n"))
            << inbound.lastRequest();
    }
}

// An https probe goes through CONNECT; the engine's "200" alone proves nothing, the far end's
// certificate must follow (here nothing follows, so the check ends at its limit).
TEST(CheckTraffic, HttpsNeedsTheFarEndNotJustTheInbound) {
    std::atomic<bool> cancel{false};
    FakeInbound inbound("HTTP/1.1 200 Connection established\r\n\r\n");
    auto begin = std::chrono::steady_clock::now();
    auto r = checkTraffic("https://probe.velkora.test/generate_204", inbound.port(), 300ms, cancel);
    auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_FALSE(r);
    EXPECT_EQ(inbound.lastRequest(), "CONNECT probe.velkora.test:443 HTTP/1.1\r\nHost: probe.velkora.test:443\r\n\r\n");
    // The handshake gets no reply, so the check gives up after 300 ms and then allows up to 1 s
    // for its pending steps to end.
    EXPECT_LT(took, 2s);
}

TEST(CheckTraffic, BoundedByItsLimitAndEndedByCancel) {
    FakeInbound silent("");
    std::atomic<bool> cancel{false};
    auto begin = std::chrono::steady_clock::now();
    auto r = checkTraffic("http://probe.velkora.test/", silent.port(), 200ms, cancel);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "no answer within 200 ms");
    // 200 ms of waiting plus at most 1 s of winding down stays below this bound.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 1500ms);

    std::thread stopper([&] {
        std::this_thread::sleep_for(100ms);
        cancel = true;
    });
    begin = std::chrono::steady_clock::now();
    // The 20 s limit is out of reach of the 2 s bound below, so only the cancel can end this in
    // time; the wait looks at the flag about every 50 ms.
    r = checkTraffic("http://probe.velkora.test/", silent.port(), 20s, cancel);
    // Joined before the assertion, which returns from the test on failure; destroying a joinable
    // thread would terminate the program.
    stopper.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "cancelled");
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
}

TEST(CheckTraffic, NothingListeningFails) {
    std::uint16_t port;
    {
        // Leaving this scope closes the listener, which yields a port that was free a moment ago
        // and now refuses connections.
        FakeInbound gone("");
        port = gone.port();
    }
    std::atomic<bool> cancel{false};
    auto r = checkTraffic("http://probe.velkora.test/", port, 1s, cancel);
    ASSERT_FALSE(r);
    // The prefix shows that the connection step itself failed, not that the limit ran out.
    EXPECT_TRUE(r.error().starts_with("engine inbound:")) << r.error();
}
#endif

}  // namespace
}  // namespace velkora
