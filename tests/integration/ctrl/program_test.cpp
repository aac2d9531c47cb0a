// The real program: connect and disconnect over the local server's bridge, and a
// crash while connected (the engine dies with the program; the next start puts the
// user's proxy back before it serves). Inside its own network namespace.
#include <boost/asio.hpp>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <nlohmann/json.hpp>

#include "engine/port_probe.hpp"
#include "engine/provision.hpp"
#include "engine/vpn.hpp"
#include "tests/integration/ctrl/e2e_support.hpp"
#include "tests/integration/harness/program.hpp"
#include "tests/support/http_client.hpp"

namespace velkora::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string& kProxy = kProxySchema;

class ProgramE2E : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(loopbackAccepts(kHttpPort, 200ms)) << "10809 already answers";
        ASSERT_FALSE(loopbackAccepts(kSocksPort, 200ms)) << "10808 already answers";
        config = root / "config";
        // The program and the gsettings tool share one private keyfile.
        setenv("GSETTINGS_BACKEND", "keyfile", 1);
        setenv("XDG_CONFIG_HOME", config.c_str(), 1);
        // The user's own manual proxy, which every path must give back exactly.
        setUserProxy("8080", "['localhost', '*.intra']");
        before = proxySnapshot();
        options.localAppData = root / "LocalAppData";
        options.env = {"GSETTINGS_BACKEND=keyfile", "XDG_CONFIG_HOME=" + config.string()};
    }
    // The program started and serving, then connected; its one engine's process id.
    void startConnected(std::optional<itest::Program>& program, long& engine) {
        auto started = itest::Program::start(options);
        ASSERT_TRUE(started) << started.error();
        program.emplace(std::move(*started));
        ASSERT_TRUE(itest::waitForPort(itest::kPort, 10s));
        connect();
        ASSERT_EQ(stateOf("ON", 2s), "ON");
        auto engines = engineChildren(program->pid());
        ASSERT_EQ(engines.size(), 1u);
        engine = engines[0];
    }
    std::expected<test::Reply, std::string> post(const std::string& command, const std::string& body = "[]") {
        return test::request(itest::kPort, "POST", "/bridge/" + command, {{"Content-Type", "application/json"}}, body);
    }
    std::string stateOf(const std::string& want, std::chrono::milliseconds limit) {
        auto until = std::chrono::steady_clock::now() + limit;
        std::string last;
        do {
            auto r = post("state");
            if (r) {
                auto j = nlohmann::json::parse(r->body, nullptr, false);
                last = j.is_object() ? j.value("state", "") : "";
                if (last == want) return last;
            }
            std::this_thread::sleep_for(20ms);
        } while (std::chrono::steady_clock::now() < until);
        return last;
    }
    void connect() {
        auto r = post("connectEx", nlohmann::json::array({serverList(), "e2e-1", "Тест", ""}).dump());
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, "");
    }

    test::TempDir root{"ctrl-program"};
    fs::path config;
    std::string before;
    itest::Options options;
};

// Permission bits of a file or folder, without following a link.
unsigned modeOf(const fs::path& p) {
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

TEST_F(ProgramE2E, ConnectThroughTheBridgeAndDisconnect) {
    ServerEngine server(root);
    const std::string site = "http://velkora-e2e.invalid:" + std::to_string(server.net().sitePort());
    // What an earlier version left: a folder and logs that others could read.
    auto dataDir = options.localAppData / "VELKORA VPN";
    fs::create_directories(dataDir);
    for (const char* name : {"velkora.log", "xray.log"}) test::writeFile(dataDir / name, "old\n");
    for (const auto& p : {dataDir, dataDir / "velkora.log", dataDir / "xray.log"})
        fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read | fs::perms::group_exec |
                               fs::perms::others_exec);
    auto program = itest::Program::start(options);
    ASSERT_TRUE(program) << program.error();
    ASSERT_TRUE(itest::waitForPort(itest::kPort, 10s));

    connect();
    ASSERT_EQ(stateOf("ON", 2s), "ON") << post("state")->body;
    std::this_thread::sleep_for(300ms);  // the connect task is over; the engine stays
    EXPECT_EQ(fetchThroughProxy(site + "/secret-page-visited"), "200 tunnel tcp");
    EXPECT_EQ(gsettingsGet(kProxy, "mode"), "'manual'");
    EXPECT_EQ(gsettingsGet(kProxy + ".http", "host"), "'127.0.0.1'");
    EXPECT_EQ(gsettingsGet(kProxy + ".http", "port"), "10809");
    EXPECT_EQ(gsettingsGet(kProxy, "ignore-hosts").substr(0, 30), "['localhost', '127.0.0.0/8', '");
    auto saved = program->dataDir() / "proxy-before.txt";
    EXPECT_EQ(test::readFile(saved), "1\nuser.proxy:8080\nlocalhost;*.intra\n");

    server.stop();
    EXPECT_EQ(fetchThroughProxy(site + "/").substr(0, 3), "503");

    // The engine keeps its warnings (the request the dead server could not carry, written
    // after the visit) and no record of the page visited through it.
    auto engineLog = test::readFile(dataDir / "xray.log");
    EXPECT_NE(engineLog.find("[Warning] [") , std::string::npos) << engineLog;
    EXPECT_NE(engineLog.find("proxy/http: failed to read response from "), std::string::npos) << engineLog;
    for (const char* visited : {"secret-page-visited", "accepted"})
        EXPECT_EQ(engineLog.find(visited), std::string::npos) << visited << " in\n" << engineLog;
    // Only the user may read the data folder and what the program wrote there.
    EXPECT_EQ(modeOf(dataDir), 0700u);
    for (const char* name : {"velkora.log", "xray.log", "config.json", "proxy-before.txt", "proxy-before.json"})
        EXPECT_EQ(modeOf(dataDir / name), 0600u) << name;
    EXPECT_EQ(modeOf(dataDir / "core"), 0700u);
    EXPECT_EQ(modeOf(dataDir / "core" / kEngineFileName), 0700u);

    ASSERT_TRUE(post("disconnect"));
    EXPECT_EQ(stateOf("OFF", 2s), "OFF");
    for (int i = 0; i < 200 && fs::exists(saved); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(fs::exists(saved));
    EXPECT_EQ(proxySnapshot(), before);
    EXPECT_TRUE(engineChildren(program->pid()).empty());
    EXPECT_NE(program->log().find("vpn on: Тест"), std::string::npos);
}

TEST_F(ProgramE2E, CrashWhileOnLeavesNoEngineAndTheNextStartRestores) {
    long engine = 0;
    {
        std::optional<itest::Program> program;
        ASSERT_NO_FATAL_FAILURE(startConnected(program, engine));
        program->signal(SIGKILL);
        ASSERT_TRUE(program->waitExit(5s));
    }
    for (int i = 0; i < 200 && processAlive(engine); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(processAlive(engine));
    EXPECT_FALSE(loopbackAccepts(kHttpPort, 200ms));
    // The crash left the proxy pointing at the dead engine, with the record on disk.
    auto saved = options.localAppData / "VELKORA VPN" / "proxy-before.txt";
    EXPECT_TRUE(fs::exists(saved));
    EXPECT_EQ(gsettingsGet(kProxy + ".http", "port"), "10809");

    auto again = itest::Program::start(options);
    ASSERT_TRUE(again) << again.error();
    ASSERT_TRUE(itest::waitForPort(itest::kPort, 10s));
    // The port takes connections as soon as it is claimed; the first answer comes
    // once serving has begun, and by then the restore must be done.
    auto first = post("version");
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->body, "1.0 (Linux)");
    EXPECT_FALSE(fs::exists(saved));
    EXPECT_EQ(proxySnapshot(), before);
    EXPECT_EQ(stateOf("OFF", 1s), "OFF");
    // The log says what the start found and did.
    EXPECT_EQ(itest::countLines(again->log(), "restore proxy: "), 1) << again->log();
    EXPECT_EQ(itest::countLines(again->log(),
                                " restore proxy: an earlier run left the proxy switched; the saved set-up is put back"),
              1)
        << again->log();
}

// Every way out of a connected program that the program sees (the user's quit goes
// through the window, see the desktop tests) ends the connection, and the log names
// the way and the disconnect once each.
TEST_F(ProgramE2E, EveryWayOutWhileOnDisconnectsAndTheLogSaysSo) {
    ServerEngine server(root);
    struct Case {
        const char* way;
        std::function<void(itest::Program&)> leave;
    };
    const Case cases[] = {
        {"signal", [](itest::Program& p) { p.signal(SIGTERM); }},
        {"signal", [](itest::Program& p) { p.signal(SIGINT); }},
        {"bridge quit", [this](itest::Program&) { ASSERT_TRUE(post("quit")); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.way);
        std::optional<itest::Program> program;
        long engine = 0;
        ASSERT_NO_FATAL_FAILURE(startConnected(program, engine));
        c.leave(*program);
        EXPECT_EQ(program->waitExit(10s), 0);
        for (int i = 0; i < 200 && processAlive(engine); ++i) std::this_thread::sleep_for(10ms);
        EXPECT_FALSE(processAlive(engine));
        EXPECT_EQ(proxySnapshot(), before);
        auto log = program->log();
        EXPECT_EQ(itest::countLines(log, " quit: "), 1) << log;
        EXPECT_EQ(itest::countLines(log, " quit: " + std::string(c.way)), 1) << log;
        EXPECT_EQ(itest::countLines(log, " disconnect at exit: was ON, now OFF"), 1) << log;
        EXPECT_EQ(itest::countLines(log, " restore proxy: "), 0) << "nothing was left to restore at the start\n" << log;
        ASSERT_TRUE(itest::waitForPortFree(itest::kPort));
    }
}

// The settings store refuses every write (its keyfile's folder mounted read-only for
// the program alone): the start's restore keeps the record and its snapshot and
// says why; the next start with a working store puts the user's set-up back.
TEST_F(ProgramE2E, RestoreIntoAReadOnlyStoreKeepsTheRecordForTheNextStart) {
    long engine = 0;
    {
        std::optional<itest::Program> program;
        ASSERT_NO_FATAL_FAILURE(startConnected(program, engine));
        program->signal(SIGKILL);
        ASSERT_TRUE(program->waitExit(5s));
    }
    auto dataDir = options.localAppData / "VELKORA VPN";
    auto record = test::readFile(dataDir / "proxy-before.txt");
    auto setup = test::readFile(dataDir / "proxy-before.json");
    ASSERT_EQ(record, "1\nuser.proxy:8080\nlocalhost;*.intra\n");
    ASSERT_NE(setup, "");
    auto engineProxy = proxySnapshot();
    ASSERT_NE(engineProxy, before);

    // The program in a mount namespace of its own, where the settings are read-only.
    auto wrapper = root / "read-only-settings";
    {
        std::ofstream(wrapper) << "#!/bin/sh\n"
                                  "exec unshare -m sh -c 'mount --bind -o ro \"$0\" \"$0\" && exec \"$1\"' "
                               << "'" << (config / "glib-2.0" / "settings").string() << "' '" << VELKORA_PROGRAM
                               << "'\n";
    }
    fs::permissions(wrapper, fs::perms::owner_all);
    {
        auto locked = options;
        locked.binary = wrapper;
        auto program = itest::Program::start(locked);
        ASSERT_TRUE(program) << program.error();
        ASSERT_TRUE(itest::waitForPort(itest::kPort, 10s)) << program->output();
        auto first = post("version");  // serving begins after the restore
        ASSERT_TRUE(first) << first.error();
        EXPECT_EQ(itest::countLines(program->log(), "restore proxy: could not write "), 1) << program->log();
        EXPECT_EQ(itest::countLines(program->log(), "restore proxy: an earlier run left the proxy switched; it could "
                                                    "not all be put back yet"),
                  1)
            << program->log();
        EXPECT_NE(program->log().find("'mode' is not writable"), std::string::npos) << program->log();
        program->signal(SIGTERM);  // its way out tries again, and fails again
        EXPECT_EQ(program->waitExit(10s), 0);
        EXPECT_GE(itest::countLines(program->log(), "restore proxy: could not write "), 2) << program->log();
    }
    EXPECT_EQ(test::readFile(dataDir / "proxy-before.txt"), record);
    EXPECT_EQ(test::readFile(dataDir / "proxy-before.json"), setup);
    EXPECT_EQ(proxySnapshot(), engineProxy);

    auto again = itest::Program::start(options);
    ASSERT_TRUE(again) << again.error();
    ASSERT_TRUE(itest::waitForPort(itest::kPort, 10s));
    ASSERT_TRUE(post("version"));
    EXPECT_EQ(proxySnapshot(), before);
    EXPECT_FALSE(fs::exists(dataDir / "proxy-before.txt"));
    EXPECT_FALSE(fs::exists(dataDir / "proxy-before.json"));
    EXPECT_EQ(itest::countLines(again->log(), "restore proxy: an earlier run left the proxy switched; the saved "
                                              "set-up is put back"),
              1)
        << again->log();
}

TEST_F(ProgramE2E, EngineThatDiesOnItsOwnGivesErrorAndRestores) {
    std::optional<itest::Program> program;
    long engine = 0;
    ASSERT_NO_FATAL_FAILURE(startConnected(program, engine));
    ::kill(static_cast<pid_t>(engine), SIGKILL);

    ASSERT_EQ(stateOf("ERROR", 2s), "ERROR");
    auto record = nlohmann::json::parse(post("state")->body, nullptr, false);
    EXPECT_EQ(record["error"], "Ядро VPN остановилось — нажмите кнопку ещё раз");
    EXPECT_EQ(record["connectedAt"], 0);
    EXPECT_FALSE(fs::exists(program->dataDir() / "proxy-before.txt"));
    EXPECT_EQ(proxySnapshot(), before);
    EXPECT_NE(program->log().find("vpn error: Ядро VPN остановилось — нажмите кнопку ещё раз"), std::string::npos);
}

TEST_F(ProgramE2E, PortHeldByAnotherListenerGivesThePortMessage) {
    namespace asio = boost::asio;
    asio::io_context io;
    asio::ip::tcp::acceptor other(io, {asio::ip::make_address_v4("127.0.0.1"), kHttpPort});
    auto program = itest::Program::start(options);
    ASSERT_TRUE(program) << program.error();
    ASSERT_TRUE(itest::waitForPort(itest::kPort, 10s));
    connect();

    ASSERT_EQ(stateOf("ERROR", 2s), "ERROR");
    auto record = nlohmann::json::parse(post("state")->body, nullptr, false);
    EXPECT_EQ(record["error"], "Порт 10809 занят другой программой — закройте её и нажмите кнопку снова");
    EXPECT_TRUE(engineChildren(program->pid()).empty());
    EXPECT_FALSE(fs::exists(program->dataDir() / "proxy-before.txt"));
    EXPECT_EQ(proxySnapshot(), before);
}

}  // namespace
}  // namespace velkora::e2e
