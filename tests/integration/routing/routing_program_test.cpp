// The real program against the tests' VPN servers (one of each kind): "Авто" takes the server
// that answers the probe fastest and moves off one that stops answering while the page stays
// "ON"; mode "smart" sends a national site direct and another through the tunnel, with names
// resolved by the secure DNS server through the tunnel; the program's own traffic check tells
// the page when the server in use stops answering. Run by in_netns.sh.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/vpn.hpp"
#include "platform/process.hpp"
#include "tests/integration/harness/program.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/testnet.hpp"

namespace velkora::routing_e2e {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr int kBase = 47440;
// On loopback by in_netns.sh; the national one is in the national list.
constexpr const char* kNationalAddress = "2.26.8.1";
constexpr const char* kForeignAddress = "8.8.4.4";
// Names the servers' secure DNS server knows (the national one is in the hosts file too, for the
// direct dial). Not under .test or .invalid: the engine asks the system first for those.
constexpr const char* kNationalName = "national-site.velkora";
constexpr const char* kForeignName = "foreign-site.velkora";

// Answers "direct" on the national and foreign addresses at the site's port: what the site
// says when the engine sent a request there without a server.
class DirectSites {
public:
    explicit DirectSites(int port) {
        for (const char* address : {kNationalAddress, kForeignAddress}) {
            auto at = tcp::endpoint(asio::ip::make_address_v4(address), static_cast<unsigned short>(port));
            acceptors_.emplace_back(io_, at);
            accept(acceptors_.back());
        }
        thread_ = std::thread([this] { io_.run(); });
    }
    ~DirectSites() {
        io_.stop();
        thread_.join();
    }

private:
    void accept(tcp::acceptor& acceptor) {
        acceptor.async_accept([this, &acceptor](boost::system::error_code ec, tcp::socket socket) {
            if (ec) return;
            auto s = std::make_shared<tcp::socket>(std::move(socket));
            auto buf = std::make_shared<asio::streambuf>();
            asio::async_read_until(*s, *buf, "\r\n\r\n", [s, buf](boost::system::error_code ec, std::size_t) {
                if (ec) return;
                static const std::string reply =
                    "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\ndirect";
                asio::async_write(*s, asio::buffer(reply), [s](boost::system::error_code, std::size_t) {});
            });
            accept(acceptor);
        });
    }
    asio::io_context io_;
    std::list<tcp::acceptor> acceptors_;
    std::thread thread_;
};

std::string bridgeState() {
    auto r = test::request(itest::kPort, "POST", "/bridge/state", {{"Content-Type", "application/json"}}, "[]", 2s);
    if (!r) return "(no answer: " + r.error() + ")";
    auto j = nlohmann::json::parse(r->body, nullptr, false);
    return j.is_object() ? j.value("state", "") : "(" + r->body + ")";
}

// The record as the home screen reads it (which also keeps the program's traffic checks going).
struct HomeRecord {
    std::string state;
    std::int64_t connectedAt = 0;
    bool noAnswer = false;
};
HomeRecord homeRead() {
    auto r = test::request(itest::kPort, "POST", "/bridge/state", {{"Content-Type", "application/json"}}, R"(["home"])",
                           2s);
    if (!r) return {"(no answer: " + r.error() + ")"};
    auto j = nlohmann::json::parse(r->body, nullptr, false);
    if (!j.is_object()) return {"(" + r->body + ")"};
    return {j.value("state", ""), j.value("connectedAt", std::int64_t{0}), j.value("noAnswer", false)};
}

// Polls the bridge's state every 100 ms from a thread of its own: every state it saw.
class StateWatch {
public:
    StateWatch() : thread_([this] {
        while (!stop_) {
            auto s = bridgeState();
            {
                std::lock_guard lock(mu_);
                seen_.insert(s);
            }
            std::this_thread::sleep_for(100ms);
        }
    }) {}
    ~StateWatch() { finish(); }
    std::set<std::string> finish() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        std::lock_guard lock(mu_);
        return seen_;
    }

private:
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::set<std::string> seen_;
    std::thread thread_;
};

// GET `url` through the engine's HTTP inbound: the body of a 200, else "(no answer)".
std::string fetch(const std::string& url, std::chrono::milliseconds limit = 3s) {
    auto c = test::Connection::open(kHttpPort, limit);
    if (!c) return "(no answer)";
    auto hostStart = url.find("//") + 2;
    auto host = url.substr(hostStart, url.find('/', hostStart) - hostStart);
    if (!c->send("GET " + url + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n")) return "(no answer)";
    auto r = c->readReply();
    if (!r || r->status != 200) return "(no answer)";
    return r->body;
}

bool run(const std::vector<std::string>& argv) {
    auto r = platform::runHelper(argv, "", 10s);
    return r && r->exitCode == 0;
}

class RoutingProgram : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(itest::portAccepts(kHttpPort)) << "10809 already answers";
        try {
            net.emplace(root / "testnet", kBase,
                        std::vector<std::string>{kNationalName + std::string("=") + kNationalAddress,
                                                 kForeignName + std::string("=") + kForeignAddress});
        } catch (const std::exception& e) {
            FAIL() << e.what();
        }
        // The engine checks the probe's and the secure DNS server's certificates with the
        // system's roots; the program's children inherit its environment.
        options.env = {"GSETTINGS_BACKEND=keyfile", "SSL_CERT_FILE=" + net->roots().string()};
    }
    void TearDown() override {
        // Nothing of this test's filter may outlive it, whatever failed.
        if (filtered) (void)run({"nft", "delete", "table", "inet", "velkora_test"});
    }

    // The program started and connected to `selected` of the whole list; "ON" within 10 s.
    void connect(const std::string& selected, const std::string& name, const std::string& routing = "") {
        auto started = itest::Program::start(options);
        ASSERT_TRUE(started) << started.error();
        program.emplace(std::move(*started));
        ASSERT_TRUE(program->waitServing(10s)) << program->output();
        auto r = test::request(itest::kPort, "POST", "/bridge/connectEx", {{"Content-Type", "application/json"}},
                               nlohmann::json::array({net->entries().dump(), selected, name, routing}).dump());
        ASSERT_TRUE(r) << r.error();
        ASSERT_EQ(r->status, 200) << r->body;
        ASSERT_TRUE(eventuallyState("ON", 10s)) << bridgeState() << "\n" << program->log();
    }
    bool eventuallyState(const std::string& want, std::chrono::milliseconds limit) {
        for (auto until = Clock::now() + limit; Clock::now() < until; std::this_thread::sleep_for(20ms))
            if (bridgeState() == want) return true;
        return false;
    }
    // A name only the servers reach: the site tells which server carried the request.
    std::string viaServer() const { return "http://auto.invalid:" + std::to_string(net->sitePort()) + "/"; }
    std::string site(const std::string& host) const {
        return "http://" + host + ":" + std::to_string(net->sitePort()) + "/";
    }

    // Seconds until a request through 10809 lands on `kind`, or nullopt after `limit`.
    std::optional<double> secondsUntilOn(const std::string& kind, std::chrono::milliseconds limit) {
        auto start = Clock::now();
        while (Clock::now() - start < limit) {
            // Short: a request to a server that stopped answering hangs until it gives up, and
            // one through xhttp here takes about 0.5 s.
            if (fetch(viaServer(), 1500ms) == "tunnel " + kind)
                return std::chrono::duration<double>(Clock::now() - start).count();
            std::this_thread::sleep_for(100ms);
        }
        return std::nullopt;
    }
    // Every one of a few requests in a row lands on `kind`.
    void expectStaysOn(const std::string& kind) {
        for (int i = 0; i < 5; ++i) EXPECT_EQ(fetch(viaServer()), "tunnel " + kind) << "request " << i;
    }
    // The kind's front port dropped in the network: its packets reach nothing at all.
    void dropInNetwork(const std::string& kind) {
        auto port = std::to_string(net->layout().at("front").at(kind).get<int>());
        if (!filtered) {
            ASSERT_TRUE(run({"nft", "add", "table", "inet", "velkora_test"}));
            filtered = true;
            ASSERT_TRUE(run({"nft", "add", "chain", "inet", "velkora_test", "in",
                             "{ type filter hook input priority 0; }"}));
        }
        ASSERT_TRUE(run({"nft", "add", "rule", "inet", "velkora_test", "in", kind == "hysteria2" ? "udp" : "tcp",
                         "dport", port, "drop"}));
    }

    test::TempDir root{"routing-program"};
    std::optional<test::TestNet> net;
    itest::Options options;
    std::optional<itest::Program> program;
    bool filtered = false;
};

// One connection, two moves: each comes with the first probe round after the server stopped
// answering (the rounds are 60 s apart, and a dead server's probe gives up after 5 s).
TEST_F(RoutingProgram, AutoTakesTheFastestServerAndMovesOffOnesThatStopAnswering) {
    // Probe times here: hysteria2 a few ms, tcp about 0.3 s, xhttp about 1 s. The fastest is
    // not the first entry, which is also where traffic goes before the first round is in.
    net->control("/delay?kind=tcp&ms=40");
    net->control("/delay?kind=xhttp&ms=100");
    ASSERT_NO_FATAL_FAILURE(connect("auto", "Авто"));
    StateWatch watch;
    // The first probe round in (xhttp's answer comes back a few delays after its probe arrives),
    // so the next round is a whole interval away from the drop below.
    ASSERT_TRUE(test::eventually([&] { return net->stats().at("probes").size() == 3; })) << net->stats().dump();
    std::this_thread::sleep_for(500ms);
    expectStaysOn("hysteria2");

    // Nothing comes back over QUIC any more; the next fastest takes over.
    ASSERT_NO_FATAL_FAILURE(dropInNetwork("hysteria2"));
    auto toTcp = secondsUntilOn("tcp", 70s);
    ASSERT_TRUE(toTcp) << "still: " << fetch(viaServer());
    expectStaysOn("tcp");

    // The REALITY server's forwarder takes connections and answers nothing.
    net->control("/drop?kind=tcp");
    auto toXhttp = secondsUntilOn("xhttp", 70s);
    ASSERT_TRUE(toXhttp) << "still: " << fetch(viaServer());
    expectStaysOn("xhttp");

    EXPECT_EQ(watch.finish(), std::set<std::string>{"ON"});
    std::printf("dropped hysteria2 -> tcp in %.1f s; dropped tcp -> xhttp in %.1f s\n", *toTcp, *toXhttp);
}

// The first entry is also where the balancer sends traffic while it has no probe result.
TEST_F(RoutingProgram, AutoConnectsWithTheFirstServerAlreadyStopped) {
    net->stopServer("tcp");
    ASSERT_NO_FATAL_FAILURE(connect("auto", "Авто"));
    StateWatch watch;
    auto start = Clock::now();
    auto firstAnswer = fetch(viaServer());
    std::optional<double> carried;
    for (std::string got = firstAnswer; Clock::now() - start < 10s; got = fetch(viaServer())) {
        if (got == "tunnel xhttp" || got == "tunnel hysteria2") {
            carried = std::chrono::duration<double>(Clock::now() - start).count();
            break;
        }
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(carried) << "last answer: " << fetch(viaServer());
    for (int i = 0; i < 5; ++i) {
        auto got = fetch(viaServer());
        EXPECT_TRUE(got == "tunnel xhttp" || got == "tunnel hysteria2") << got;
    }
    EXPECT_EQ(watch.finish(), std::set<std::string>{"ON"});
    std::printf("first request after ON: %s; traffic carried after %.2f s\n", firstAnswer.c_str(), *carried);
}

// Names are resolved by the secure DNS server (reached only through the tunnel, as 1.1.1.1 is
// not on this machine), and the national list applies to the address it gives.
TEST_F(RoutingProgram, SmartSendsNationalSitesDirectAndNamesThroughTheSecureDns) {
    DirectSites direct(net->sitePort());
    ASSERT_NO_FATAL_FAILURE(connect("nl-1", "Нидерланды", R"({"mode":"smart"})"));
    struct Case {
        std::string host, want;
    };
    for (const auto& c : {Case{kNationalAddress, "direct"}, Case{kForeignAddress, "tunnel tcp"},
                          Case{kNationalName, "direct"}, Case{kForeignName, "tunnel tcp"},
                          Case{"unknown.velkora", "tunnel tcp"}})
        EXPECT_EQ(fetch(site(c.host)), c.want) << c.host;

    auto stats = net->stats();
    std::set<std::string> queries;
    for (const auto& q : stats.at("doh")) queries.insert(q.get<std::string>());
    for (const char* name : {kNationalName, kForeignName, "unknown.velkora"})
        EXPECT_TRUE(queries.contains(std::string(name) + " A via tcp"))
            << name << " not in " << stats.dump() << "\n" << test::readFile(program->dataDir() / "xray.log");
    // Addresses only: queryStrategy UseIPv4.
    for (const auto& q : queries) EXPECT_EQ(q.find(" AAAA "), std::string::npos) << q;

    // The program's traffic check at "ON" reaches the probe by name through the tunnel in this
    // mode too (no observatory with a chosen server: each probe here is the program's).
    EXPECT_TRUE(test::eventually([&] { return net->stats().at("probes").contains("tcp"); }, 6s)) << stats.dump();
    EXPECT_FALSE(homeRead().noAnswer) << program->log();
}

// ---- Whether traffic passes, as the home screen is told ------------------------

class TrafficCheck : public RoutingProgram {
protected:
    void SetUp() override {
        RoutingProgram::SetUp();
        options.env.push_back("VELKORA_TRAFFIC_CHECK_MS=" + std::to_string(kPeriod.count()));
    }
    // Reads as the home screen does, a few times a second, until the flag is `want`: the
    // seconds that took, or nullopt after `limit`. Every record read must be the same "ON".
    std::optional<double> secondsUntilNoAnswerIs(bool want, std::chrono::milliseconds limit) {
        auto start = Clock::now();
        while (Clock::now() - start < limit) {
            auto r = homeRead();
            EXPECT_EQ(r.state, "ON");
            EXPECT_EQ(r.connectedAt, connectedAt);
            if (r.noAnswer == want) return std::chrono::duration<double>(Clock::now() - start).count();
            std::this_thread::sleep_for(250ms);
        }
        return std::nullopt;
    }
    int probesVia(const std::string& kind) {
        auto p = net->stats().at("probes");
        return p.contains(kind) ? p.at(kind).get<int>() : 0;
    }

    static constexpr std::chrono::milliseconds kPeriod{1000};
    // One check: the period, then at most the check's 5 s limit, and a read's delay.
    static constexpr std::chrono::milliseconds kOneCheck = kPeriod + 5s + 1s;
    std::int64_t connectedAt = 0;
};

// One server: stopped while "ON", the next check shows it; started again, the one after
// clears it. The button's state and the time never change.
TEST_F(TrafficCheck, AStoppedServerIsShownWithinOneCheckAndClearedWhenItReturns) {
    ASSERT_NO_FATAL_FAILURE(connect("nl-1", "Нидерланды"));
    connectedAt = homeRead().connectedAt;
    ASSERT_NE(connectedAt, 0);
    // The checks reach the probe through the server (no observatory with a chosen server).
    ASSERT_TRUE(test::eventually([&] { return probesVia("tcp") >= 2; }, 5s)) << net->stats().dump();
    EXPECT_FALSE(secondsUntilNoAnswerIs(true, 2500ms)) << "a server that answers is not flagged";

    net->stopServer("tcp");
    auto shown = secondsUntilNoAnswerIs(true, kOneCheck);
    ASSERT_TRUE(shown) << program->log();
    EXPECT_EQ(fetch(viaServer()), "(no answer)");

    ASSERT_NO_FATAL_FAILURE(net->startServer("tcp"));
    auto cleared = secondsUntilNoAnswerIs(false, kOneCheck);
    ASSERT_TRUE(cleared) << program->log();
    EXPECT_EQ(fetch(viaServer()), "tunnel tcp");

    auto log = program->log();
    EXPECT_NE(log.find("traffic check failed:"), std::string::npos) << log;
    EXPECT_NE(log.find("traffic check passed"), std::string::npos) << log;
    std::printf("server stopped: flagged after %.1f s; started again: cleared after %.1f s\n", *shown, *cleared);
}

// "Авто": the flag comes with the check after the server in use stopped, and goes once the
// engine's own probe round has moved to a server that answers (rounds are 60 s apart).
TEST_F(TrafficCheck, AutoClearsTheFlagByMovingToAnotherServer) {
    ASSERT_NO_FATAL_FAILURE(connect("auto", "Авто"));
    connectedAt = homeRead().connectedAt;
    ASSERT_TRUE(test::eventually([&] { return net->stats().at("probes").size() == 3; })) << net->stats().dump();
    std::this_thread::sleep_for(500ms);
    auto carried = fetch(viaServer());
    ASSERT_TRUE(carried.starts_with("tunnel ")) << carried;
    auto inUse = carried.substr(7);

    net->stopServer(inUse);
    auto shown = secondsUntilNoAnswerIs(true, kOneCheck);
    ASSERT_TRUE(shown) << program->log();
    auto cleared = secondsUntilNoAnswerIs(false, 75s);
    ASSERT_TRUE(cleared) << program->log();
    auto now = fetch(viaServer());
    EXPECT_TRUE(now.starts_with("tunnel ") && now != "tunnel " + inUse) << now;
    std::printf("%s stopped: flagged after %.1f s; cleared after %.1f s more (%s)\n", inUse.c_str(), *shown, *cleared,
                now.c_str());
}

}  // namespace
}  // namespace velkora::routing_e2e
