// Every kind of server the service hands out ("tcp": VLESS REALITY, "xhttp", "hysteria2"),
// with the real program and its engine against the tests' servers (velkora-testnet): the
// bridge connects, each sort of traffic goes through the server and nothing secret crosses
// the wire in the clear, a stopped server carries nothing, an entry the engine cannot run as
// written is never run at all, and a server that cannot prove itself gets nothing. Inside a
// network namespace of its own (controller_e2e.sh).
#include <gtest/gtest.h>
#include <signal.h>

#include <cctype>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "engine/port_probe.hpp"
#include "engine/vpn.hpp"
#include "tests/integration/ctrl/e2e_support.hpp"
#include "tests/integration/harness/program.hpp"
#include "tests/support/http_client.hpp"

namespace velkora::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

const char* const kEngineStopped = "Ядро VPN остановилось — нажмите кнопку ещё раз";

// The servers, started once for every test here.
std::optional<test::TempDir> serversDir;
std::optional<ServerEngine> servers;

class TestServers : public ::testing::Environment {
public:
    void SetUp() override {
        try {
            serversDir.emplace("kinds-net");
            servers.emplace(serversDir->path());
        } catch (const std::exception& e) {
            FAIL() << e.what();
        }
    }
    void TearDown() override {
        servers.reset();
        serversDir.reset();
    }
};
[[maybe_unused]] const auto* const kTestServers = ::testing::AddGlobalTestEnvironment(new TestServers);

test::TestNet& net() { return servers->net(); }

// A made-up name that only the server side reaches (its servers send every name to the
// site), as a URL on the site's port.
std::string destination(const std::string& label) { return label + "-secret-destination.invalid"; }
std::string siteUrl(const std::string& name) { return "http://" + name + ":" + std::to_string(net().sitePort()) + "/"; }

int siteCount(const json& stats, const std::string& kind) { return stats.at("site").value(kind, 0); }
long long forwarded(const json& stats, const std::string& kind, const char* what) {
    return stats.at("forwarders").at(kind).at(what).get<long long>();
}

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// A request that got nowhere: the engine's 503, or no answer at all within the time.
bool failed(const std::string& got) { return got.starts_with("503 ") || got.starts_with("000 "); }

// The real program, started fresh for each test with a settings keyfile of its own. The TLS
// servers' entries pin the servers' root, so what the system's roots hold does not matter.
template <class Param>
class WithProgram : public ::testing::TestWithParam<Param> {
protected:
    void SetUp() override {
        ASSERT_TRUE(servers) << "the test servers did not start";
        ASSERT_FALSE(loopbackAccepts(kHttpPort, 200ms)) << "10809 already answers";
        ASSERT_FALSE(loopbackAccepts(kSocksPort, 200ms)) << "10808 already answers";
        itest::Options options;
        options.env = {"GSETTINGS_BACKEND=keyfile"};
        auto started = itest::Program::start(options);
        ASSERT_TRUE(started) << started.error();
        program.emplace(std::move(*started));
        ASSERT_TRUE(program->waitServing()) << program->output();
    }
    void TearDown() override {
        if (!program) return;
        program->signal(SIGTERM);
        EXPECT_EQ(program->waitExit(10s), std::optional<int>(0));
        // The engine goes with the program; the next test needs its ports.
        EXPECT_TRUE(itest::waitForPortFree(kHttpPort, 5s));
        EXPECT_TRUE(itest::waitForPortFree(kSocksPort, 5s));
    }
    std::expected<test::Reply, std::string> post(const std::string& command, const std::string& body = "[]") {
        return test::request(itest::kPort, "POST", "/bridge/" + command, {{"Content-Type", "application/json"}}, body);
    }
    // The page's state record once it shows `want`, or the last one seen when `limit` passes.
    json stateWhen(const std::string& want, std::chrono::milliseconds limit) {
        auto until = std::chrono::steady_clock::now() + limit;
        json last;
        for (;;) {
            if (auto r = post("state")) {
                last = json::parse(r->body, nullptr, false);
                if (last.is_object() && last.value("state", "") == want) return last;
            }
            if (std::chrono::steady_clock::now() >= until) return last;
            std::this_thread::sleep_for(20ms);
        }
    }
    void connect(const json& entry) {
        auto r = post("connectEx", json::array({serverList(entry), "e2e-1", "Тест", ""}).dump());
        ASSERT_TRUE(r) << r.error();
        ASSERT_EQ(r->status, 200) << r->body;
    }

    std::optional<itest::Program> program;
};

std::string kindName(const ::testing::TestParamInfo<std::string>& info) { return info.param; }

class EachKind : public WithProgram<std::string> {};

TEST_P(EachKind, CarriesHttpConnectSocksAndUdpThroughTheServerWithNothingInTheClear) {
    const std::string kind = GetParam();
    const auto before = net().stats();
    ASSERT_NO_FATAL_FAILURE(connect(net().entry(kind)));
    auto s = stateWhen("ON", 3s);
    ASSERT_EQ(s.value("state", ""), "ON") << s.dump();
    EXPECT_EQ(s.value("label", ""), "Тест");

    std::vector<std::string> secrets = {net().userId(), net().password()};
    for (Via via : {Via::Http, Via::Connect, Via::Socks}) {
        auto name = destination(lower(viaName(via)) + "-" + kind);
        secrets.push_back(name);
        EXPECT_EQ(fetchVia(via, siteUrl(name)), "200 tunnel " + kind) << viaName(via);
    }
    auto udpName = destination("udp-" + kind);
    secrets.push_back(udpName);
    EXPECT_EQ(udpThroughSocks(udpName + ":" + std::to_string(net().sitePort()), "ping-" + kind),
              kind + " ping-" + kind);

    const auto after = net().stats();
    // The site saw the three requests come from this kind's server, and from no other.
    for (const auto& k : test::TestNet::kKinds)
        EXPECT_EQ(siteCount(after, k) - siteCount(before, k), k == kind ? 3 : 0) << k;
    // The server's forwarder saw the traffic, and its record holds none of the secrets.
    EXPECT_GT(forwarded(after, kind, "bytes"), forwarded(before, kind, "bytes"));
    EXPECT_EQ(net().leaks(secrets), "");
}

TEST_P(EachKind, WithItsServerStoppedTheSameRequestsFail) {
    const std::string kind = GetParam();
    ASSERT_NO_FATAL_FAILURE(connect(net().entry(kind)));
    ASSERT_EQ(stateWhen("ON", 3s).value("state", ""), "ON");
    ASSERT_EQ(fetchVia(Via::Http, siteUrl(destination("before-stop"))), "200 tunnel " + kind);

    net().stopServer(kind);
    struct Restart {
        std::string kind;
        ~Restart() {
            try {
                net().startServer(kind);
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
            }
        }
    } restart{kind};
    const auto before = net().stats();
    // All at once: against a dead QUIC server each one waits out its own time.
    std::vector<std::pair<std::string, std::future<std::string>>> tries;
    for (Via via : {Via::Http, Via::Connect, Via::Socks})
        tries.emplace_back(viaName(via), std::async(std::launch::async, [via] {
                               return fetchVia(via, siteUrl(destination("after-stop")), 5s);
                           }));
    auto udp = std::async(std::launch::async, [] {
        return udpThroughSocks(destination("after-stop") + ":" + std::to_string(net().sitePort()), "ping");
    });
    for (auto& [via, reply] : tries) {
        auto got = reply.get();
        EXPECT_TRUE(failed(got)) << via << ": " << got;
    }
    auto echoed = udp.get();
    EXPECT_TRUE(echoed.starts_with("<no answer")) << echoed;
    EXPECT_EQ(net().stats().at("site"), before.at("site"));
    // What the page shows meanwhile is the engine's business (it does not watch its server).
    auto shown = stateWhen("", 0ms);
    RecordProperty("state_with_server_stopped", shown.dump());
    std::printf("with the %s server stopped the page shows %s\n", kind.c_str(), shown.dump().c_str());
}

INSTANTIATE_TEST_SUITE_P(Kinds, EachKind, ::testing::ValuesIn(test::TestNet::kKinds), kindName);

// An entry the engine does not know how to run as written: an unknown security layer,
// transport or protocol (a near miss of the kind's own, as a newer service might send).
struct Unknown {
    std::string kind;
    std::string field;  // "security", "network" (in streamSettings) or "protocol"
};

void PrintTo(const Unknown& u, std::ostream* os) { *os << u.kind << " with an unknown " << u.field; }

class UnknownToTheEngine : public WithProgram<Unknown> {};

TEST_P(UnknownToTheEngine, IsNeverRunAndSendsNothingToTheServer) {
    const auto& [kind, field] = GetParam();
    auto entry = net().entry(kind);
    auto& out = entry["outbound"];
    auto& slot = field == "protocol" ? out["protocol"] : out["streamSettings"][field];
    const std::string unknown = slot.get<std::string>() + (field == "network" ? "3" : "2");
    slot = unknown;
    // The engine's own words for each refusal.
    const std::string reason = field == "security"  ? "Unknown security \"" + unknown + "\""
                               : field == "network" ? "unknown transport protocol: " + unknown
                                                    : "unknown config id: " + unknown;
    const auto before = net().stats();

    ASSERT_NO_FATAL_FAILURE(connect(entry));
    auto s = stateWhen("ERROR", 5s);
    EXPECT_EQ(s.value("state", ""), "ERROR") << s.dump();
    EXPECT_EQ(s.value("error", ""), kEngineStopped);
    auto engineLog = test::readFile(program->dataDir() / "xray.log");
    EXPECT_NE(engineLog.find(reason), std::string::npos) << engineLog;
    EXPECT_TRUE(engineChildren(program->pid()).empty());

    const auto after = net().stats();
    EXPECT_EQ(forwarded(after, kind, "connections"), forwarded(before, kind, "connections"));
    EXPECT_EQ(forwarded(after, kind, "bytes"), forwarded(before, kind, "bytes"));
}

INSTANTIATE_TEST_SUITE_P(Kinds, UnknownToTheEngine,
                         ::testing::ValuesIn(std::vector<Unknown>{
                             {"tcp", "security"}, {"tcp", "network"}, {"tcp", "protocol"},
                             {"xhttp", "security"}, {"xhttp", "network"}, {"xhttp", "protocol"},
                             {"hysteria2", "security"}, {"hysteria2", "network"}, {"hysteria2", "protocol"}}),
                         [](const auto& info) { return info.param.kind + "_" + info.param.field; });

// Another character in the same place: a different key or id of the same form.
std::string otherAt0(std::string s, char a, char b) {
    s[0] = s[0] == a ? b : a;
    return s;
}

// A server that cannot prove it is the entry's: a TLS name its certificate does not hold, a
// certificate from a root the entry does not trust, a REALITY key or short id it does not have.
struct NotTheServer {
    std::string kind;
    std::string name;
    std::function<void(json& stream)> change;  // of the entry's streamSettings
};

void PrintTo(const NotTheServer& c, std::ostream* os) { *os << c.kind << " " << c.name; }

class NotTheServerTest : public WithProgram<NotTheServer> {};

TEST_P(NotTheServerTest, CarriesNoRequestAndShowsNoSecret) {
    const auto& c = GetParam();
    auto entry = net().entry(c.kind);
    c.change(entry["outbound"]["streamSettings"]);
    const auto before = net().stats();

    ASSERT_NO_FATAL_FAILURE(connect(entry));
    // The engine only finds out at its first try of the server.
    auto s = stateWhen("ON", 3s);
    ASSERT_EQ(s.value("state", ""), "ON") << s.dump();
    const auto name = destination("unproven-" + c.kind);
    auto got = fetchVia(Via::Http, siteUrl(name));
    EXPECT_TRUE(failed(got)) << got;

    const auto after = net().stats();
    // It did try this server, and no request reached the site through any.
    EXPECT_GT(forwarded(after, c.kind, "connections"), forwarded(before, c.kind, "connections"));
    EXPECT_EQ(after.at("site"), before.at("site"));
    EXPECT_EQ(net().leaks({net().userId(), net().password(), name}), "");
}

const std::vector<NotTheServer> kNotTheServer = [] {
    auto otherRoot = [](json& stream) {
        stream["tlsSettings"]["pinnedPeerCertSha256"] = net().layout().at("otherCaSha256");
    };
    auto wrongName = [](json& stream) { stream["tlsSettings"]["serverName"] = "wrong.velkora.test"; };
    return std::vector<NotTheServer>{
        {"xhttp", "NameNotInTheCertificate", wrongName},
        {"xhttp", "CertificateOfAnotherRoot", otherRoot},
        {"hysteria2", "NameNotInTheCertificate", wrongName},
        {"hysteria2", "CertificateOfAnotherRoot", otherRoot},
        {"tcp", "AnotherPublicKey",
         [](json& stream) {
             auto& key = stream["realitySettings"]["password"];
             key = otherAt0(key.get<std::string>(), 'A', 'B');
         }},
        {"tcp", "UnknownShortId",
         [](json& stream) {
             auto& id = stream["realitySettings"]["shortId"];
             id = otherAt0(id.get<std::string>(), '0', '1');
         }},
    };
}();

INSTANTIATE_TEST_SUITE_P(Kinds, NotTheServerTest, ::testing::ValuesIn(kNotTheServer),
                         [](const auto& info) { return info.param.kind + "_" + info.param.name; });

}  // namespace
}  // namespace velkora::e2e
