// The user's proxy set-up survives the program ending at any moment: the real
// program and engine, connect, the switch, "ON" and disconnect, ended by SIGKILL,
// SIGTERM or SIGINT at random moments. After each end no engine is left, and after
// the next start every key of the user's set-up (different in every trial) is what
// it was. Seeded and repeatable: VELKORA_KILLPOINT_SEED, VELKORA_KILLPOINT_TRIALS.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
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

long envNumber(const char* name, long fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtol(v, nullptr, 10) : fallback;
}

// The keyfile as "group key=value" entries: what the user set, and nothing else.
std::string keyfileEntries(const fs::path& file) {
    std::istringstream in(test::readFile(file));
    std::map<std::string, std::string> entries;
    std::string group;
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        if (line.front() == '[') {
            group = line;
            continue;
        }
        auto eq = line.find('=');
        if (eq != std::string::npos) entries[group + " " + line.substr(0, eq)] = line.substr(eq + 1);
    }
    std::string out;
    for (auto& [k, v] : entries) out += k + "=" + v + "\n";
    return out;
}

// A set-up of the user's own, different in every trial: any mode, a configuration
// script, hosts and ports per protocol (some without a host), bypass lists.
std::string randomSetup(std::mt19937& rng, int trial) {
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    auto port = [&] { return std::to_string(1 + pick(65535)); };
    std::string t = std::to_string(trial);
    std::string s = "[system/proxy]\n";
    const char* modes[] = {"none", "manual", "auto"};
    int mode = pick(4);  // the fourth: mode never set (the default)
    if (mode < 3) s += std::string("mode='") + modes[mode] + "'\n";
    if (pick(2)) s += "autoconfig-url='http://wpad" + t + ".corp/proxy.pac'\n";
    if (pick(2)) s += "ignore-hosts=['localhost', '*.intra" + t + "', '10.0.0.0/8']\n";
    if (pick(3) == 0) s += "use-same-proxy=false\n";
    for (const char* proto : {"http", "https", "ftp", "socks"}) {
        std::string group;
        if (pick(3)) group += "host='" + std::string(proto) + t + ".user.proxy'\n";
        if (pick(3)) group += "port=" + port() + "\n";
        if (!group.empty()) s += std::string("\n[system/proxy/") + proto + "]\n" + group;
    }
    return s;
}

class KillPoint : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(loopbackAccepts(kHttpPort, 200ms)) << "10809 already answers";
        config = root / "config";
        keyfile = config / "glib-2.0" / "settings" / "keyfile";
        fs::create_directories(keyfile.parent_path());
        setenv("GSETTINGS_BACKEND", "keyfile", 1);
        setenv("XDG_CONFIG_HOME", config.c_str(), 1);
        options.localAppData = root / "LocalAppData";
        options.env = {"GSETTINGS_BACKEND=keyfile", "XDG_CONFIG_HOME=" + config.string()};
        // The connects need a real entry; no traffic goes through it.
        server = std::make_unique<ServerEngine>(root.path());
    }
    std::expected<test::Reply, std::string> post(const std::string& command, const std::string& body = "[]") {
        return test::request(itest::kPort, "POST", "/bridge/" + command, {{"Content-Type", "application/json"}}, body);
    }
    std::string state() {
        auto r = post("state");
        if (!r) return "";
        auto j = nlohmann::json::parse(r->body, nullptr, false);
        return j.is_object() ? j.value("state", "") : "";
    }
    // What the user has, as other programs read it and as the backend keeps it.
    std::string setup() {
        auto r = platform::runHelper({"gsettings", "list-recursively", kProxySchema}, {}, 10s);
        return (r ? r->output : "<" + r.error() + ">") + "--\n" + keyfileEntries(keyfile);
    }
    // Processes that run anything from the program's data folder: its engine.
    std::vector<long> engines() {
        std::vector<long> pids;
        auto folder = (options.localAppData / "VELKORA VPN").string();
        for (const auto& e : fs::directory_iterator("/proc")) {
            auto name = e.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            auto cmd = test::readFile(e.path() / "cmdline");
            auto stat = test::readFile(e.path() / "stat");
            auto close = stat.rfind(')');
            if (close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z') continue;
            if (cmd.find(folder) != std::string::npos) pids.push_back(std::stol(name));
        }
        return pids;
    }
    bool noEngineLeft() {
        for (int i = 0; i < 200; ++i) {
            if (engines().empty() && !loopbackAccepts(kHttpPort, 50ms) && !loopbackAccepts(kSocksPort, 50ms))
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    fs::path record() const { return options.localAppData / "VELKORA VPN" / "proxy-before.txt"; }

    test::TempDir root{"killpoint"};
    fs::path config, keyfile;
    itest::Options options;
    std::unique_ptr<ServerEngine> server;
};

TEST_F(KillPoint, TheUsersSetUpSurvivesEveryEnd) {
    const long seed = envNumber("VELKORA_KILLPOINT_SEED", 1);
    const long trials = envNumber("VELKORA_KILLPOINT_TRIALS", 60);
    std::mt19937 rng(static_cast<std::uint32_t>(seed));
    int failures = 0;
    for (int trial = 0; trial < trials; ++trial) {
        std::ofstream(keyfile, std::ios::binary | std::ios::trunc) << randomSetup(rng, trial);
        const std::string before = setup();
        // Half the moments anywhere from the request to well past "ON", half around the switch.
        const auto moment = std::chrono::milliseconds(rng() % 2 ? rng() % 500 : 150 + rng() % 150);
        const int signals[] = {SIGKILL, SIGTERM, SIGINT};
        const int sig = signals[rng() % 3];
        const bool disconnect = rng() % 3 == 0;
        const auto disconnectAt = disconnect ? std::chrono::milliseconds(rng() % (moment.count() + 1)) : moment;
        std::ostringstream what;
        what << "seed " << seed << " trial " << trial << ": signal " << sig << " at " << moment.count() << " ms"
             << (disconnect ? ", disconnect at " + std::to_string(disconnectAt.count()) + " ms" : "");
        SCOPED_TRACE(what.str());
        int failedBefore = ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();

        {
            auto program = itest::Program::start(options);
            ASSERT_TRUE(program) << program.error();
            ASSERT_TRUE(itest::waitForPort(itest::kPort, 10s));
            auto asked = std::chrono::steady_clock::now();
            ASSERT_TRUE(post("connectEx", nlohmann::json::array({serverList(), "e2e-1", "Тест", ""}).dump()));
            if (disconnect) {
                std::this_thread::sleep_until(asked + disconnectAt);
                (void)post("disconnect");
            }
            std::this_thread::sleep_until(asked + moment);
            program->signal(sig);
            auto status = program->waitExit(5s);
            ASSERT_TRUE(status) << "the program did not end";
            if (sig != SIGKILL) {
                EXPECT_EQ(*status, 0);
                // A clean end puts everything back itself.
                EXPECT_EQ(setup(), before);
                EXPECT_FALSE(fs::exists(record()));
            }
            EXPECT_TRUE(noEngineLeft());
        }
        {
            auto again = itest::Program::start(options);
            ASSERT_TRUE(again) << again.error();
            ASSERT_TRUE(itest::waitForPort(itest::kPort, 10s));
            // The first answer comes once serving has begun, after the start's restore.
            auto first = post("version");
            ASSERT_TRUE(first) << first.error() << "\n" << again->log();
            EXPECT_EQ(setup(), before);
            EXPECT_FALSE(fs::exists(record()));
            EXPECT_EQ(state(), "OFF");
            ASSERT_TRUE(post("quit"));
            EXPECT_EQ(again->waitExit(5s), std::optional<int>(0));
            EXPECT_EQ(setup(), before);
        }
        if (::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count() != failedBefore)
            ++failures;
    }
    std::printf("kill points: %ld trials, %d failed (seed %ld)\n", trials, failures, seed);
}

// A disconnect at every moment around the switch, without ending the program: the
// user's settings come back each time, and the record goes with them.
TEST_F(KillPoint, DisconnectAtAnyMomentOfTheSwitchPutsTheSettingsBack) {
    std::mt19937 rng(7);
    // Set before the start: the keyfile backend of a running program does not see
    // the file change behind its back (a desktop's own settings store does).
    std::ofstream(keyfile, std::ios::binary | std::ios::trunc) << randomSetup(rng, 1000);
    const std::string before = setup();
    auto program = itest::Program::start(options);
    ASSERT_TRUE(program) << program.error();
    ASSERT_TRUE(itest::waitForPort(itest::kPort, 10s));
    // How long a connect takes here, to sweep the disconnect across its switch.
    auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(post("connectEx", nlohmann::json::array({serverList(), "e2e-1", "Тест", ""}).dump()));
    while (state() != "ON" && std::chrono::steady_clock::now() - asked < 5s) std::this_thread::sleep_for(1ms);
    auto on = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
    ASSERT_TRUE(post("disconnect"));
    for (int i = 0; i < 30; ++i) {
        auto at = on - 20ms + std::chrono::milliseconds(i);
        SCOPED_TRACE("disconnect at " + std::to_string(at.count()) + " ms, connect took " + std::to_string(on.count()));
        auto t0 = std::chrono::steady_clock::now();
        ASSERT_TRUE(post("connectEx", nlohmann::json::array({serverList(), "e2e-1", "Тест", ""}).dump()));
        std::this_thread::sleep_until(t0 + at);
        ASSERT_TRUE(post("disconnect"));
        for (int w = 0; w < 300 && (state() != "OFF" || fs::exists(record())); ++w) std::this_thread::sleep_for(10ms);
        std::this_thread::sleep_for(30ms);  // a connect that was cancelled after its switch restores once more
        EXPECT_EQ(state(), "OFF");
        EXPECT_FALSE(fs::exists(record()));
        EXPECT_EQ(setup(), before);
        EXPECT_TRUE(noEngineLeft());
    }
}

}  // namespace
}  // namespace velkora::e2e

namespace velkora::e2e {
namespace {

// An empty record left in the data folder is nothing to apply: the start leaves the
// user's set-up alone (read literally it would switch their proxy off).
TEST_F(KillPoint, AnEmptyRecordAtStartLeavesTheUsersSetUpAlone) {
    std::ofstream(keyfile, std::ios::binary | std::ios::trunc)
        << "[system/proxy]\nmode='manual'\n\n[system/proxy/http]\nhost='user.proxy'\nport=8080\n";
    const std::string before = setup();
    fs::create_directories(record().parent_path());
    std::ofstream(record(), std::ios::binary | std::ios::trunc).flush();
    auto program = itest::Program::start(options);
    ASSERT_TRUE(program) << program.error();
    ASSERT_TRUE(itest::waitForPort(itest::kPort, 10s));
    ASSERT_TRUE(post("version"));
    EXPECT_EQ(setup(), before);
    EXPECT_FALSE(fs::exists(record()));
}

// A page of another site (an <img>, a link, a form) can neither switch the VPN off
// nor end the program; the page's own calls still work.
TEST_F(KillPoint, OtherSitesCannotDisconnectOrQuit) {
    auto program = itest::Program::start(options);
    ASSERT_TRUE(program) << program.error();
    ASSERT_TRUE(itest::waitForPort(itest::kPort, 10s));
    ASSERT_TRUE(post("connectEx", nlohmann::json::array({serverList(), "e2e-1", "Тест", ""}).dump()));
    for (int i = 0; i < 300 && state() != "ON"; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(state(), "ON");
    struct Case {
        std::string method, command;
        std::vector<http::Header> headers;
        int status;
    };
    for (const auto& c : {Case{"GET", "disconnect", {}, 405}, Case{"GET", "quit", {}, 405},
                          Case{"GET", "disconnect", {{"Sec-Fetch-Site", "cross-site"}}, 403},
                          Case{"POST", "disconnect", {{"Sec-Fetch-Site", "cross-site"}}, 403},
                          Case{"POST", "quit", {{"Sec-Fetch-Site", "same-site"}}, 403}}) {
        SCOPED_TRACE(c.method + " " + c.command);
        auto r = test::request(itest::kPort, c.method, "/bridge/" + c.command, c.headers, "[]");
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->status, c.status);
    }
    // A command that runs logs before its reply leaves (the refusals came back above);
    // a quit takes the same way to its handler as a disconnect.
    EXPECT_EQ(itest::countLines(program->log(), "disconnect requested"), 0) << program->log();
    EXPECT_EQ(state(), "ON");
    auto own = test::request(itest::kPort, "POST", "/bridge/disconnect", {{"Sec-Fetch-Site", "same-origin"}}, "[]");
    ASSERT_TRUE(own);
    EXPECT_EQ(own->status, 200);
    for (int i = 0; i < 300 && state() != "OFF"; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(state(), "OFF");
    EXPECT_EQ(itest::countLines(program->log(), "disconnect requested"), 1) << program->log();
    EXPECT_FALSE(program->waitExit(0ms));
}

}  // namespace
}  // namespace velkora::e2e
