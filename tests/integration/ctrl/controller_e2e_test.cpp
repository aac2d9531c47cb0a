// The controller with the real development engine, through the bridge, with the
// proxy in GSettings (keyfile backend in a temporary folder). Runs inside its own
// network namespace (see controller_e2e.sh): ports 10808/10809 and 474xx are ours.
#include <boost/asio.hpp>
#include <gtest/gtest.h>
#include <unistd.h>
#include <signal.h>

#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>

#include "desktop/system_proxy.hpp"
#include "engine/port_probe.hpp"
#include "engine/vpn.hpp"
#include "platform/data_dir.hpp"
#include "tests/integration/ctrl/e2e_support.hpp"
#include "tests/support/http_client.hpp"

namespace velkora::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string& kProxy = kProxySchema;

class ControllerE2E : public ::testing::Test {
protected:
    void SetUp() override {
        // A leftover engine would share the port (SO_REUSEPORT) and fake our readiness.
        ASSERT_FALSE(loopbackAccepts(kHttpPort, 200ms)) << "10809 already answers";
        ASSERT_FALSE(loopbackAccepts(kSocksPort, 200ms)) << "10808 already answers";
        // The user's own manual proxy, which every path must give back exactly.
        setUserProxy("3128", "['localhost', '*.corp']");
        before = proxySnapshot();
    }
    void TearDown() override {
        theVPN().Stop();
        waitForState("OFF", 2s);
    }

    void connect() {
        auto r = callBridge("connectEx", nlohmann::json::array({serverList(), "e2e-1", "Тест", ""}).dump());
        ASSERT_EQ(r.status, 200);
    }

    std::string before;
};

TEST_F(ControllerE2E, ConnectCarriesTrafficAndDisconnectRestoresTheUsersProxy) {
    ServerEngine server(platform::dataDir());
    // A made-up name: only the server side reaches it, and the site says which server carried it.
    const std::string url = "http://velkora-e2e.invalid:" + std::to_string(server.net().sitePort()) + "/";

    connect();
    auto s = waitForState("ON", 2s);
    ASSERT_EQ(s.state, "ON") << s.error;
    EXPECT_EQ(s.label, "Тест");
    EXPECT_GT(s.connectedAt, 0);
    auto record = nlohmann::json::parse(callBridge("state").body, nullptr, false);
    EXPECT_EQ(record["state"], "ON");

    // The connect task has ended by now; its engine must live on (it is tied to the
    // program, not to that thread).
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(loopbackAccepts(kHttpPort, 200ms));
    EXPECT_EQ(fetchThroughProxy(url), "200 tunnel tcp");

    EXPECT_EQ(gsettingsGet(kProxy, "mode"), "'manual'");
    EXPECT_EQ(gsettingsGet(kProxy + ".http", "host"), "'127.0.0.1'");
    EXPECT_EQ(gsettingsGet(kProxy + ".http", "port"), "10809");
    EXPECT_EQ(gsettingsGet(kProxy + ".https", "host"), "'127.0.0.1'");
    EXPECT_EQ(gsettingsGet(kProxy + ".https", "port"), "10809");
    // GNOME's forms of the same destinations, and this machine by its name.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    EXPECT_EQ(gsettingsGet(kProxy, "ignore-hosts"),
              "['localhost', '127.0.0.0/8', '::1', '10.0.0.0/8', '172.16.0.0/12', '192.168.0.0/16', '*.local', "
              "'<local>', '" + std::string(host) + "']");
    auto saved = platform::dataDir() / "proxy-before.txt";
    EXPECT_EQ(test::readFile(saved), "1\nuser.proxy:3128\nlocalhost;*.corp\n");
    EXPECT_EQ(fs::status(saved).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // Only the tunnel can answer a .invalid name: with the servers gone, the engine says 503.
    server.stop();
    EXPECT_EQ(fetchThroughProxy(url).substr(0, 3), "503");

    callBridge("disconnect");
    s = waitForState("OFF", 2s);
    EXPECT_EQ(s.state, "OFF");
    EXPECT_EQ(s.connectedAt, 0);
    // "OFF" shows at once; the restore follows on the disconnect task and ends with the record gone.
    for (int i = 0; i < 200 && fs::exists(saved); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(fs::exists(saved));
    EXPECT_EQ(proxySnapshot(), before);
    for (int i = 0; i < 100 && !engineChildren().empty(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(engineChildren().empty());
    EXPECT_FALSE(loopbackAccepts(kHttpPort, 200ms));
}

TEST_F(ControllerE2E, EngineThatDiesGivesErrorAndRestores) {
    ServerEngine server(platform::dataDir());
    auto others = engineChildren();
    connect();
    ASSERT_EQ(waitForState("ON", 2s).state, "ON");

    std::vector<long> ours;
    for (long pid : engineChildren())
        if (std::find(others.begin(), others.end(), pid) == others.end()) ours.push_back(pid);
    ASSERT_EQ(ours.size(), 1u);
    ::kill(static_cast<pid_t>(ours[0]), SIGKILL);

    auto s = waitForState("ERROR", 2s);
    EXPECT_EQ(s.state, "ERROR");
    EXPECT_EQ(s.error, "Ядро VPN остановилось — нажмите кнопку ещё раз");
    // The watcher restores before it reports.
    EXPECT_EQ(proxySnapshot(), before);
    EXPECT_FALSE(fs::exists(platform::dataDir() / "proxy-before.txt"));
}

TEST_F(ControllerE2E, DisconnectRightAfterConnectLeavesEverythingAlone) {
    const int threads = test::liveThreads();
    connect();
    callBridge("disconnect");
    // Both commands run on tasks of their own. Once those have ended the start has
    // given up: one that went on would have left its engine's watcher running.
    EXPECT_TRUE(test::backTo(std::numeric_limits<int>::max(), threads))
        << test::liveThreads() << " threads, were " << threads;
    auto s = theVPN().State();
    EXPECT_EQ(s.state, "OFF");
    EXPECT_TRUE(engineChildren().empty());
    EXPECT_FALSE(fs::exists(platform::dataDir() / "proxy-before.txt"));
    EXPECT_EQ(proxySnapshot(), before);
}

TEST_F(ControllerE2E, PortHeldByAnotherProgramIsRefused) {
    namespace asio = boost::asio;
    asio::io_context io;
    asio::ip::tcp::acceptor other(io, {asio::ip::make_address_v4("127.0.0.1"), kHttpPort});

    connect();
    auto s = waitForState("ERROR", 2s);
    EXPECT_EQ(s.state, "ERROR");
    EXPECT_EQ(s.error, "Порт 10809 занят другой программой — закройте её и нажмите кнопку снова");
    EXPECT_TRUE(engineChildren().empty());
    EXPECT_EQ(proxySnapshot(), before);
}

}  // namespace
}  // namespace velkora::e2e

int main(int argc, char** argv) {
    // GSettings in a private keyfile, chosen before GIO starts; the data folder likewise.
    velkora::test::TempDir root("ctrl-e2e");
    setenv("GSETTINGS_BACKEND", "keyfile", 1);
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    std::filesystem::create_directories(root / "data");
    velkora::platform::setDataDir(root / "data");
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
