// The relay's WinHTTP exchange against a small upstream in the test.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "app/relay_upstream.hpp"
#include "platform/win32.hpp"

using namespace velkora;
namespace asio = boost::asio;
namespace bh = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Answers each connection with a fixed raw reply and keeps the requests it parsed.
class Upstream {
public:
    // Port 0 lets the system pick a free port, which config() reads back from the acceptor. The
    // acceptor already listens when the constructor returns, so a test may connect before the
    // thread has reached accept().
    explicit Upstream(std::string reply) : reply_(std::move(reply)), acceptor_(ioc_, {asio::ip::make_address("127.0.0.1"), 0}) {
        thread_ = std::thread([this] {
            for (;;) {
                boost::system::error_code ec;
                tcp::socket s(ioc_);
                acceptor_.accept(s, ec);
                // The flag is looked at after accept() because that call blocks: the destructor's
                // own connection wakes it and is then dropped without being recorded.
                if (ec || stop_) return;
                boost::beast::flat_buffer buf;
                bh::request_parser<bh::string_body> parser;
                parser.body_limit(boost::none);
                bh::read(s, buf, parser, ec);
                {
                    // Recorded before the reply is written, so a test that has received the reply
                    // will find its request in requests().
                    std::lock_guard lock(mu_);
                    requests_.push_back(parser.release());
                }
                asio::write(s, asio::buffer(reply_), ec);
                // One request per connection: the sending side is closed after the reply and the
                // socket goes away with this pass of the loop.
                s.shutdown(tcp::socket::shutdown_send, ec);
            }
        });
    }
    ~Upstream() {
        // Set before connecting, or the thread would take the wake-up connection for a request and
        // wait in read(). The join comes before the members the thread uses are destroyed.
        stop_ = true;
        boost::system::error_code ec;
        tcp::socket poke(ioc_);
        poke.connect(acceptor_.local_endpoint(), ec);
        thread_.join();
    }
    relay::UpstreamConfig config() const {
        auto o = relay::parseOrigin("http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()));
        return {*o, {}};
    }
    std::vector<bh::request<bh::string_body>> requests() {
        // Hands out a copy made under the lock, since the thread is still running while a test
        // inspects it.
        std::lock_guard lock(mu_);
        return requests_;
    }

private:
    std::string reply_;
    asio::io_context ioc_;
    tcp::acceptor acceptor_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::vector<bh::request<bh::string_body>> requests_;
    std::thread thread_;
};

struct Collected {
    relay::UpstreamReply head;
    std::string body;
    // Counts calls of onHead, so zero means that the exchange ended before any reply head was
    // delivered.
    int heads = 0;
};

// The callbacks keep a reference to c, which must outlive the exchange. The request body sits
// behind a shared pointer, so copies of readBody continue from the same position.
relay::UpstreamIO collectInto(Collected& c, std::string requestBody = {}) {
    relay::UpstreamIO io;
    auto remaining = std::make_shared<std::string>(std::move(requestBody));
    io.readBody = [remaining](char* buf, std::size_t size) -> std::expected<std::size_t, std::string> {
        // Zero, once nothing remains, is what tells sendBody the body is over. With its 64 KiB
        // buffer a 200 KiB body is read as three full pieces, one of 8 KiB, then 0.
        std::size_t n = std::min(size, remaining->size());
        std::memcpy(buf, remaining->data(), n);
        remaining->erase(0, n);
        return n;
    };
    io.onHead = [&c](const relay::UpstreamReply& r) {
        c.head = r;
        ++c.heads;
        // False here would end the exchange with "client went away".
        return true;
    };
    io.onBody = [&c](std::string_view d) {
        c.body += d;
        return true;
    };
    return io;
}

std::string header(const std::vector<http::Header>& hs, std::string_view name) {
    for (const auto& h : hs)
        if (h.name == name) return h.value;
    // Distinguishes a missing header from one with an empty value.
    return "<none>";
}

}  // namespace

TEST(WinRelayUpstream, SendsTheRequestAsGivenAndStreamsTheReplyBack) {
    // Larger than the exchange's 64 KiB read buffer, so the reply takes at least five onBody
    // calls.
    std::string big(300 * 1024, 'r');
    Upstream up("HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nX-Trace: abc\r\nContent-Length: " +
                std::to_string(big.size()) + "\r\n\r\n" + big);
    relay::Outgoing out;
    out.method = "POST";
    out.target = "/api/app/me?x=1&y=%20a";
    // The exchange skips this Host; the check below expects the one WinHTTP builds from the
    // origin.
    out.headers = {{"Host", "127.0.0.1"}, {"Authorization", "Bearer t0k"}, {"X-Device", "win-0123"}};
    out.hasBody = true;
    std::string body(200 * 1024, 'q');
    out.bodyLength = body.size();
    Collected c;
    auto r = relay::upstreamExchange(up.config(), out, collectInto(c, body));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(c.heads, 1);
    EXPECT_EQ(c.head.status, 201);
    EXPECT_EQ(c.head.length, big.size());
    EXPECT_EQ(header(c.head.headers, "X-Trace"), "abc");
    // Compared inside EXPECT_TRUE so that a mismatch doesn't print both bodies.
    EXPECT_TRUE(c.body == big);

    auto reqs = up.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method_string(), "POST");
    EXPECT_EQ(reqs[0].target(), "/api/app/me?x=1&y=%20a");
    EXPECT_EQ(reqs[0][bh::field::authorization], "Bearer t0k");
    EXPECT_EQ(reqs[0]["X-Device"], "win-0123");
    EXPECT_EQ(reqs[0][bh::field::host], up.config().origin.hostHeader);
    EXPECT_TRUE(reqs[0].body() == body);
}

// Disabled under Wine: its WinHTTP writes "Content-Length: 0" beside the
// Transfer-Encoding header that Windows documents for this case, and the upstream
// rightly refuses the pair. Run it on Windows with --gtest_also_run_disabled_tests.
TEST(WinRelayUpstream, DISABLED_BodyOfUnknownLengthGoesOutChunked) {
    Upstream up("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
    relay::Outgoing out;
    out.method = "PUT";
    out.target = "/api/app/x";
    // A body with bodyLength left unset selects chunked framing. These 153607 bytes go out as
    // chunks of 65536, 65536 and 22535 (hex 10000, 10000, 5807), then the closing zero chunk.
    out.hasBody = true;
    std::string body(150 * 1024 + 7, 'c');
    Collected c;
    auto r = relay::upstreamExchange(up.config(), out, collectInto(c, body));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(c.body, "abcde");
    // replyHead leaves the length unset when the reply carries Transfer-Encoding.
    EXPECT_FALSE(c.head.length);
    auto reqs = up.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_TRUE(reqs[0].chunked());
    EXPECT_TRUE(reqs[0].body() == body);
}

// A reverse proxy passes redirects and cookies on to the page instead of acting on them.
TEST(WinRelayUpstream, RedirectsAndCookiesArePassedThrough) {
    Upstream up("HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nSet-Cookie: s=1; Path=/\r\nContent-Length: 0\r\n\r\n");
    relay::Outgoing out;
    out.method = "GET";
    out.target = "/api/app/pay";
    // The second round is what tests cookies: the WinHTTP session is shared by all calls, so a
    // stored cookie would come back in the second request.
    for (int i = 0; i < 2; ++i) {
        Collected c;
        auto r = relay::upstreamExchange(up.config(), out, collectInto(c));
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(c.head.status, 302);
        EXPECT_EQ(header(c.head.headers, "Location"), "/elsewhere");
        EXPECT_EQ(header(c.head.headers, "Set-Cookie"), "s=1; Path=/");
    }
    auto reqs = up.requests();
    // A followed redirect would show up here as an extra request.
    ASSERT_EQ(reqs.size(), 2u);
    for (const auto& q : reqs) {
        EXPECT_EQ(q.target(), "/api/app/pay");
        EXPECT_EQ(q.count(bh::field::cookie), 0u);
    }
}

// The system proxy is ours while connected; the service must still be reached directly.
TEST(WinRelayUpstream, IgnoresTheSystemProxy) {
    const wchar_t* key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
    DWORD on = 1;
    const wchar_t dead[] = L"127.0.0.1:9";
    RegSetKeyValueW(HKEY_CURRENT_USER, key, L"ProxyEnable", REG_DWORD, &on, sizeof on);
    // The size counts the terminating null, which a REG_SZ value should include: 12 characters, 24
    // bytes.
    RegSetKeyValueW(HKEY_CURRENT_USER, key, L"ProxyServer", REG_SZ, dead, sizeof dead);
    Upstream up("HTTP/1.1 204 No Content\r\n\r\n");
    relay::Outgoing out;
    out.method = "GET";
    out.target = "/api/app/plans";
    Collected c;
    auto r = relay::upstreamExchange(up.config(), out, collectInto(c));
    // The proxy is switched off before the assertions, because a failing ASSERT_TRUE leaves the
    // test at once.
    DWORD off = 0;
    RegSetKeyValueW(HKEY_CURRENT_USER, key, L"ProxyEnable", REG_DWORD, &off, sizeof off);
    RegDeleteKeyValueW(HKEY_CURRENT_USER, key, L"ProxyServer");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(c.head.status, 204);
    EXPECT_EQ(up.requests().size(), 1u);
}

TEST(WinRelayUpstream, UnreachableServiceIsAnErrorBeforeAnyReply) {
    relay::UpstreamConfig config;
    {
        // Created and destroyed just to obtain a port on which nothing listens any more.
        Upstream gone("");
        config = gone.config();
    }
    relay::Outgoing out;
    out.method = "GET";
    out.target = "/api/app/me";
    Collected c;
    auto r = relay::upstreamExchange(config, out, collectInto(c));
    EXPECT_FALSE(r);
    EXPECT_EQ(c.heads, 0);
}

// A service that accepts and never answers, and one that stops halfway through its
// reply: each call ends after the limit of no progress, as an error.
TEST(WinRelayUpstream, AServiceThatStopsAnsweringEndsTheCallWithinTheLimit) {
    asio::io_context ioc;
    tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
    // Keeps the accepted sockets open; closing them would end the client's wait early, without the
    // limit being reached.
    std::vector<tcp::socket> held;
    std::thread service([&] {
        for (int i = 0; i < 2; ++i) {
            tcp::socket s(ioc);
            boost::system::error_code ec;
            acceptor.accept(s, ec);
            if (ec) return;
            // Four of the announced 100 bytes, so the client has its head and then waits for the
            // rest.
            if (i == 1) asio::write(s, asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart")), ec);
            held.push_back(std::move(s));
        }
    });
    auto o = relay::parseOrigin("http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()));
    relay::UpstreamConfig config{*o, {}};
    config.connectLimit = std::chrono::milliseconds(1000);
    config.progressLimit = std::chrono::milliseconds(1000);
    relay::Outgoing out;
    out.method = "GET";
    out.target = "/api/app/me";
    for (int i = 0; i < 2; ++i) {
        Collected c;
        auto started = std::chrono::steady_clock::now();
        auto r = relay::upstreamExchange(config, out, collectInto(c));
        auto took = std::chrono::steady_clock::now() - started;
        EXPECT_FALSE(r) << i;
        // The calls run one after another, so i matches the service's own counter: no head in the
        // first, one in the second.
        EXPECT_EQ(c.heads, i) << "the second service sent its head";
        // The lower bound shows the call really waited, with 100 ms of slack for timers under the
        // one-second limit.
        EXPECT_GE(took, std::chrono::milliseconds(900)) << i;
        EXPECT_LT(took, std::chrono::seconds(8)) << i;
    }
    service.join();
}
