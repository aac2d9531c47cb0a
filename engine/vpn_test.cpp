// The controller's states and races, against a fake engine and an in-memory proxy.
#include "engine/vpn.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "desktop/system_proxy.hpp"
#include "tests/support/proxy_store_memory.hpp"
#include "tests/support/temp_dir.hpp"
#ifdef _WIN32
#include "platform/win32.hpp"
#endif

namespace velkora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A child that runs until killed (or until the test ends it "by itself").
class FakeProcess final : public platform::Process {
public:
    explicit FakeProcess(long pid) : pid_(pid) {}
    long pid() const override { return pid_; }
    int wait() override {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return ended_; });
        return status_;
    }
    std::optional<int> waitFor(std::chrono::milliseconds limit) override {
        std::unique_lock lock(mu_);
        if (!cv_.wait_for(lock, limit, [this] { return ended_; })) return std::nullopt;
        return status_;
    }
    void kill() override { end(137, true); }
    void end(int status, bool killed = false) {
        std::lock_guard lock(mu_);
        if (ended_) return;
        ended_ = true;
        killed_ = killed;
        status_ = status;
        cv_.notify_all();
    }
    bool running() {
        std::lock_guard lock(mu_);
        return !ended_;
    }
    bool killed() {
        std::lock_guard lock(mu_);
        return killed_;
    }

private:
    const long pid_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool ended_ = false;
    bool killed_ = false;
    int status_ = -1;
};

// Everything outside the controller, with hooks to act in the middle of a step.
struct World {
    std::mutex mu;  // the fakes' own lock, never the controller's
    test::TempDir scratch{"vpn"};
    fs::path dir = scratch.path();
    MemoryProxyStore store;
    std::string otherVpn;
    std::expected<std::string, std::string> config = std::string("{\"log\": {}}\n");
    std::expected<fs::path, std::string> exe;
    std::string spawnError;
    bool exitAtOnce = false;
    int readyAfter = 0;  // probes of 10809 before the engine answers; -1: never
    std::set<std::uint16_t> foreignListeners;
    std::vector<std::shared_ptr<FakeProcess>> engines;
    std::vector<std::vector<std::string>> argvs;
    std::vector<platform::SpawnOptions> options;
    int probesSinceSpawn = 0;
    std::vector<std::chrono::milliseconds> probeLimits, pauses;
    int setProxyCalls = 0;
    std::function<void()> onOtherVPN, onBuild, onSetProxy;
    std::function<void(int)> onProbe;  // called with the attempt number, from 1

    std::shared_ptr<FakeProcess> lastEngine() {
        std::lock_guard lock(mu);
        return engines.empty() ? nullptr : engines.back();
    }
    int alive() {
        std::lock_guard lock(mu);
        int n = 0;
        for (auto& e : engines) n += e->running();
        return n;
    }
};

VpnSeams fakeSeams(World& w) {
    VpnSeams s;
    s.otherVPN = [&w] {
        if (w.onOtherVPN) w.onOtherVPN();
        std::lock_guard lock(w.mu);
        return w.otherVpn;
    };
    s.buildConfig = [&w](std::string_view servers, std::string_view, std::string_view) {
        if (w.onBuild) w.onBuild();
        std::lock_guard lock(w.mu);
        if (servers == "broken") return std::expected<std::string, std::string>(std::unexpected("Список серверов повреждён — обновите"));
        return w.config;
    };
    s.coreExe = [&w] {
        std::lock_guard lock(w.mu);
        return w.exe;
    };
    s.spawn = [&w](const std::vector<std::string>& argv, const platform::SpawnOptions& o)
        -> std::expected<std::unique_ptr<platform::Process>, std::string> {
        std::lock_guard lock(w.mu);
        if (!w.spawnError.empty()) return std::unexpected(w.spawnError);
        w.argvs.push_back(argv);
        w.options.push_back(o);
        auto p = std::make_shared<FakeProcess>(1000 + static_cast<long>(w.engines.size()));
        w.engines.push_back(p);
        w.probesSinceSpawn = 0;
        if (w.exitAtOnce) p->end(23);
        // The controller owns a unique_ptr; the test keeps watching the same object.
        struct Handle final : platform::Process {
            std::shared_ptr<FakeProcess> p;
            long pid() const override { return p->pid(); }
            int wait() override { return p->wait(); }
            std::optional<int> waitFor(std::chrono::milliseconds limit) override { return p->waitFor(limit); }
            void kill() override { p->kill(); }
        };
        auto h = std::make_unique<Handle>();
        h->p = p;
        return h;
    };
    s.portAccepts = [&w](std::uint16_t port, std::chrono::milliseconds limit) {
        int attempt = 0;
        {
            std::lock_guard lock(w.mu);
            w.probeLimits.push_back(limit);
            if (w.foreignListeners.contains(port)) return true;
            if (port != kHttpPort || w.engines.empty()) return false;
            attempt = ++w.probesSinceSpawn;
        }
        if (w.onProbe) w.onProbe(attempt);
        std::lock_guard lock(w.mu);
        auto& e = w.engines.back();
        return e->running() && w.readyAfter >= 0 && attempt > w.readyAfter;
    };
    s.setProxy = [&w](std::string_view address) {
        if (w.onSetProxy) w.onSetProxy();
        std::lock_guard lock(w.mu);
        ++w.setProxyCalls;
        return setProxy(w.store, w.dir, address);
    };
    s.restoreProxy = [&w] {
        std::lock_guard lock(w.mu);
        restoreProxy(w.store, w.dir);
    };
    s.nowMs = [] { return std::int64_t{1797151262123}; };
    s.sleep = [&w](std::chrono::milliseconds d) {
        {
            std::lock_guard lock(w.mu);
            w.pauses.push_back(d);
        }
        std::this_thread::sleep_for(1ms);
    };
    s.dataDir = [&w] { return w.dir; };
    return s;
}

class VpnTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(w.dir / "core");
        w.exe = w.dir / "core" / "xray";
        // The user's own proxy, which every path must give back.
        w.store.enable = 1;
        w.store.server = "user.proxy:3128";
        w.store.override = "*.corp";
        vpn = std::make_unique<VPN>(fakeSeams(w));
    }
    void TearDown() override { vpn.reset(); }

    void start(std::string label = "Auto", std::string servers = "[]") { vpn->Start(servers, "auto", label, ""); }
    void expectUserProxy() {
        EXPECT_EQ(w.store.enable, 1u);
        EXPECT_EQ(w.store.server, "user.proxy:3128");
        EXPECT_EQ(w.store.override, "*.corp");
        EXPECT_FALSE(fs::exists(w.dir / "proxy-before.txt"));
    }
    // Waits (bounded) for the exit watcher to report.
    StateRecord waitFor(const std::string& state) {
        for (int i = 0; i < 2000; ++i) {
            auto s = vpn->State();
            if (s.state == state) return s;
            std::this_thread::sleep_for(1ms);
        }
        return vpn->State();
    }
    // Watches for a while that the state does not turn to "ERROR".
    void expectNoErrorFor(std::chrono::milliseconds d) {
        auto until = std::chrono::steady_clock::now() + d;
        while (std::chrono::steady_clock::now() < until) {
            ASSERT_NE(vpn->State().state, "ERROR");
            std::this_thread::sleep_for(2ms);
        }
    }

    World w;
    std::unique_ptr<VPN> vpn;
};

TEST_F(VpnTest, FreshRecordIsOffAndEmpty) {
    auto s = vpn->State();
    EXPECT_EQ(s.state, "OFF");
    EXPECT_EQ(s.error, "");
    EXPECT_EQ(s.connectedAt, 0);
    EXPECT_EQ(s.label, "");
}

TEST_F(VpnTest, StopWithoutEngineStillRestoresTheProxy) {
    std::ofstream(w.dir / "proxy-before.txt") << "0\n\n\n";
    vpn->Stop();
    EXPECT_EQ(vpn->State().state, "OFF");
    EXPECT_EQ(w.store.enable, 0u);
    EXPECT_FALSE(w.store.server.has_value());
    EXPECT_FALSE(fs::exists(w.dir / "proxy-before.txt"));
}

TEST_F(VpnTest, ConnectsAndDisconnects) {
    start("Германия");
    auto s = vpn->State();
    EXPECT_EQ(s.state, "ON");
    EXPECT_EQ(s.error, "");
    EXPECT_EQ(s.connectedAt, 1797151262123);
    EXPECT_EQ(s.label, "Германия");

    ASSERT_EQ(w.argvs.size(), 1u);
    auto config = w.dir / "config.json";
    EXPECT_EQ(w.argvs[0], (std::vector<std::string>{(w.dir / "core" / "xray").string(), "run", "-c", config.string()}));
    EXPECT_EQ(w.options[0].workDir, w.dir / "core");
    EXPECT_EQ(w.options[0].outputFile, w.dir / "xray.log");
    EXPECT_TRUE(w.options[0].hidden);
    EXPECT_TRUE(w.options[0].tieToProgram);
    EXPECT_EQ(test::readFile(config), "{\"log\": {}}\n");
#ifndef _WIN32  // Windows has no mode bits
    EXPECT_EQ(fs::status(config).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif
    EXPECT_EQ(w.store.server, "127.0.0.1:10809");
    EXPECT_EQ(w.store.enable, 1u);
    EXPECT_EQ(w.store.override, std::string(kProxyBypass));

    vpn->Stop();
    s = vpn->State();
    EXPECT_EQ(s.state, "OFF");
    EXPECT_EQ(s.connectedAt, 0);
    EXPECT_EQ(s.label, "Германия");
    EXPECT_TRUE(w.lastEngine()->killed());
    expectUserProxy();
    expectNoErrorFor(50ms);  // the watcher of a stopped engine stays quiet
}

struct FailureCase {
    const char* name;
    std::function<void(World&)> arrange;
    std::string servers;
    std::string message;
    bool spawned;
};

const FailureCase kFailures[] = {
    {"other VPN", [](World& w) { w.otherVpn = "wg0"; }, "[]",
     "Включён другой VPN («wg0») — выключите его и нажмите кнопку снова", false},
    {"config", [](World&) {}, "broken", "Список серверов повреждён — обновите", false},
    {"config file", [](World& w) { fs::create_directories(w.dir / "config.json"); }, "[]",
#ifdef _WIN32  // the system's own wording follows the colon
     "Не удалось сохранить настройки: " + platform::systemErrorText(ERROR_ACCESS_DENIED), false},
#else
     "Не удалось сохранить настройки: Is a directory", false},
#endif
    {"engine file", [](World& w) { w.exe = std::unexpected(std::string("ядро не вшито в сборку")); }, "[]",
     "Не удалось подготовить ядро VPN: ядро не вшито в сборку", false},
    {"port 10809 taken", [](World& w) { w.foreignListeners = {10809}; }, "[]",
     "Порт 10809 занят другой программой — закройте её и нажмите кнопку снова", false},
    {"port 10808 taken", [](World& w) { w.foreignListeners = {10808}; }, "[]",
     "Порт 10808 занят другой программой — закройте её и нажмите кнопку снова", false},
    {"spawn", [](World& w) { w.spawnError = "xray: Permission denied"; }, "[]",
     "Не удалось запустить ядро VPN: xray: Permission denied", false},
    {"never listens", [](World& w) { w.readyAfter = -1; }, "[]",
     "Ядро VPN не запустилось — попробуйте другой сервер", true},
    {"proxy refused", [](World& w) { w.store.failServerWrite = true; }, "[]",
     std::string(kProxyRefused) + "Access is denied.", true},
    {"engine exits at once", [](World& w) { w.exitAtOnce = true; }, "[]",
     "Ядро VPN остановилось — нажмите кнопку ещё раз", true},
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

// Each failing step with a fresh world of its own.
class VpnFailure : public VpnTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(VpnFailure, EndsInErrorWithItsMessage) {
    const auto& c = GetParam();
    c.arrange(w);
    start("Auto", c.servers);
    auto s = waitFor("ERROR");
    EXPECT_EQ(s.state, "ERROR");
    EXPECT_EQ(s.error, c.message);
    EXPECT_EQ(s.connectedAt, 0);
    EXPECT_EQ(w.argvs.size(), c.spawned ? 1u : 0u);
    EXPECT_EQ(w.alive(), 0);
    w.store.failServerWrite = false;
    expectUserProxy();

    // A disconnect after the failure keeps the message for the record.
    vpn->Stop();
    s = vpn->State();
    EXPECT_EQ(s.state, "OFF");
    EXPECT_EQ(s.error, c.message);
}

INSTANTIATE_TEST_SUITE_P(Steps, VpnFailure, ::testing::ValuesIn(kFailures), [](const auto& info) {
    std::string name;
    for (char ch : std::string(info.param.name)) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return name;
});

// The engine is probed often enough to be seen within milliseconds of listening, and given
// 10 s of pauses in all before the start gives up; a probe that hangs is cut at 200 ms.
TEST_F(VpnTest, ReadinessProbeIsFineGrainedWithinTenSeconds) {
    w.readyAfter = -1;
    start();
    waitFor("ERROR");
    std::lock_guard lock(w.mu);
    std::chrono::milliseconds total{0};
    for (auto p : w.pauses) {
        EXPECT_LE(p, 10ms);
        total += p;
    }
    EXPECT_EQ(total, 10000ms);
    for (auto l : w.probeLimits) EXPECT_EQ(l, 200ms);
}

TEST_F(VpnTest, ReadyEngineIsSeenAtTheNextProbe) {
    w.readyAfter = 7;
    start();
    EXPECT_EQ(vpn->State().state, "ON");
    std::lock_guard lock(w.mu);
    EXPECT_EQ(w.probesSinceSpawn, 8);
    EXPECT_EQ(w.pauses.size(), 7u);
}

TEST_F(VpnTest, EngineThatDiesWhileOnGivesErrorAndRestores) {
    start();
    ASSERT_EQ(vpn->State().state, "ON");
    w.lastEngine()->end(2);
    auto s = waitFor("ERROR");
    EXPECT_EQ(s.error, "Ядро VPN остановилось — нажмите кнопку ещё раз");
    EXPECT_EQ(s.connectedAt, 0);
    expectUserProxy();
}

TEST_F(VpnTest, StopDuringProbeEndsQuietlyInOff) {
    w.readyAfter = -1;
    w.onProbe = [this](int attempt) {
        if (attempt == 3) vpn->Stop();
    };
    start();
    auto s = vpn->State();
    EXPECT_EQ(s.state, "OFF");
    EXPECT_EQ(s.error, "");
    EXPECT_EQ(w.setProxyCalls, 0);
    EXPECT_EQ(w.alive(), 0);
    expectUserProxy();
}

TEST_F(VpnTest, StopBeforeTheEngineExistsCancelsTheStart) {
    w.onOtherVPN = [this] {
        vpn->Stop();
        EXPECT_EQ(vpn->State().state, "OFF");
    };
    start();
    EXPECT_EQ(vpn->State().state, "OFF");
    EXPECT_EQ(vpn->State().error, "");
    EXPECT_TRUE(w.argvs.empty());
    EXPECT_EQ(w.setProxyCalls, 0);
    expectUserProxy();
}

TEST_F(VpnTest, StopAfterProbeBeforeOnLeavesOffAndProxyRestored) {
    w.onSetProxy = [this] { std::thread([this] { vpn->Stop(); }).join(); };
    start();
    EXPECT_EQ(vpn->State().state, "OFF");
    EXPECT_EQ(vpn->State().connectedAt, 0);
    EXPECT_EQ(w.setProxyCalls, 1);
    EXPECT_EQ(w.alive(), 0);
    expectUserProxy();
    expectNoErrorFor(30ms);
}

TEST_F(VpnTest, CancelledStartFailureStaysQuiet) {
    // A disconnect while the configuration is being built wins over the build's error.
    w.onBuild = [this] { vpn->Stop(); };
    start("Auto", "broken");
    EXPECT_EQ(vpn->State().state, "OFF");
    EXPECT_EQ(vpn->State().error, "");
}

TEST_F(VpnTest, TwoQuickStartsEndWithTheSecond) {
    w.readyAfter = 5;
    std::thread a([this] { start("first"); });
    std::thread b([this] { start("second"); });
    a.join();
    b.join();
    auto s = vpn->State();
    EXPECT_EQ(s.state, "ON");
    ASSERT_EQ(w.engines.size(), 2u);
    EXPECT_EQ(w.alive(), 1);
    EXPECT_TRUE(w.lastEngine()->running());
    EXPECT_TRUE(s.label == "first" || s.label == "second");
    // Whichever ran second owns the connection; the first engine was replaced.
    EXPECT_TRUE(w.engines.front()->killed());
    // The user's settings survived the double switch.
    vpn->Stop();
    expectUserProxy();
}

TEST_F(VpnTest, DisconnectCancelsAStartStillWaitingForAnother) {
    w.readyAfter = -1;
    // A mutex and a condition variable, not std::atomic::wait: without a futex
    // (mingw-w64's libstdc++ 12) that wait can miss its notify and sleep for ever.
    std::mutex requestMu;
    std::condition_variable requestCv;
    bool secondRequested = false;
    w.onProbe = [&](int attempt) {
        if (attempt == 2) {
            {
                std::unique_lock lock(requestMu);
                requestCv.wait(lock, [&] { return secondRequested; });
            }
            vpn->Stop();
        }
    };
    std::thread a([this] { start("first"); });
    // Once its engine exists the first start holds the start lock until it ends, so
    // the second one, asked for then, can only wait behind it; the disconnect comes
    // after that request.
    while (w.lastEngine() == nullptr) std::this_thread::sleep_for(1ms);
    std::thread b([&] {
        auto requested = vpn->startRequested();
        {
            std::lock_guard lock(requestMu);
            secondRequested = true;
        }
        requestCv.notify_one();
        vpn->Start("[]", "auto", "second", "", requested);
    });
    a.join();
    b.join();
    EXPECT_EQ(vpn->State().state, "OFF");
    EXPECT_EQ(w.engines.size(), 1u);
    EXPECT_EQ(w.alive(), 0);
    expectUserProxy();
}

TEST_F(VpnTest, DisconnectAfterTheRequestWinsOverAStartThatBeginsLater) {
    auto requested = vpn->startRequested();
    vpn->Stop();  // the disconnect's task ran first
    vpn->Start("[]", "auto", "late", "", requested);
    EXPECT_EQ(vpn->State().state, "OFF");
    EXPECT_EQ(vpn->State().label, "");
    EXPECT_TRUE(w.argvs.empty());
    expectUserProxy();
    // A request made after the disconnect connects as usual.
    vpn->Start("[]", "auto", "later", "", vpn->startRequested());
    EXPECT_EQ(vpn->State().state, "ON");
}

TEST_F(VpnTest, ReconnectPassesThroughOffAndKeepsTheUsersSettings) {
    start("one");
    start("two");
    EXPECT_EQ(vpn->State().state, "ON");
    EXPECT_EQ(vpn->State().label, "two");
    EXPECT_EQ(w.alive(), 1);
    vpn->Stop();
    expectUserProxy();
}

// ---- Whether traffic passes while "ON" ---------------------------------------

// The checks, with answers the test decides; a check may be held until the test lets it go.
struct Checks {
    std::mutex mu;
    std::condition_variable cv;
    bool pass = true;
    bool hold = false;  // a check waits here until released or cancelled
    int started = 0, inFlight = 0, mostAtOnce = 0;
    bool sawCancel = false;

    std::expected<void, std::string> run(const std::atomic<bool>& cancel) {
        std::unique_lock lock(mu);
        ++started;
        mostAtOnce = std::max(mostAtOnce, ++inFlight);
        cv.notify_all();
        // The controller sets `cancel` without telling this fake: look every few milliseconds.
        for (int i = 0; i < 1000 && hold && !cancel.load(); ++i) cv.wait_for(lock, 5ms);
        sawCancel = sawCancel || cancel.load();
        --inFlight;
        cv.notify_all();
        if (cancel.load()) return std::unexpected("cancelled");
        return pass ? std::expected<void, std::string>() : std::unexpected("no answer");
    }
    template <class Pred>
    bool until(Pred pred, std::chrono::milliseconds limit = 3s) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, limit, pred);
    }
    void set(bool passes, bool holds) {
        std::lock_guard lock(mu);
        pass = passes;
        hold = holds;
        cv.notify_all();
    }
    int count() {
        std::lock_guard lock(mu);
        return started;
    }
};

class VpnCheckTest : public VpnTest {
protected:
    void SetUp() override {
        VpnTest::SetUp();
        auto seams = fakeSeams(w);
        seams.checkTraffic = [this](std::chrono::milliseconds limit, const std::atomic<bool>& cancel) {
            {
                std::lock_guard lock(checks.mu);
                limits.push_back(limit);
            }
            return checks.run(cancel);
        };
        seams.checkPeriod = kPeriod;
        vpn = std::make_unique<VPN>(std::move(seams));
    }
    // The record's flag settles on `want` within the limit.
    bool noAnswerBecomes(bool want, std::chrono::milliseconds limit = 3s) {
        for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;
             std::this_thread::sleep_for(1ms))
            if (vpn->State().noAnswer == want) return true;
        return false;
    }
    // The page on the home screen: a read every few milliseconds for a while.
    void watchFor(std::chrono::milliseconds d) {
        for (auto until = std::chrono::steady_clock::now() + d; std::chrono::steady_clock::now() < until;
             std::this_thread::sleep_for(5ms))
            vpn->Watched();
    }

    static constexpr std::chrono::milliseconds kPeriod{40};
    Checks checks;
    std::vector<std::chrono::milliseconds> limits;
};

// The record follows the last check only: the state, the time and the label stay as they were.
TEST_F(VpnCheckTest, RecordSaysNoAnswerWhileTheLastCheckFailed) {
    checks.set(false, false);
    start("Германия");
    ASSERT_TRUE(noAnswerBecomes(true)) << "the check right after ON";
    auto s = vpn->State();
    EXPECT_EQ(s.state, "ON");
    EXPECT_EQ(s.connectedAt, 1797151262123);
    EXPECT_EQ(s.label, "Германия");
    EXPECT_EQ(s.error, "");

    checks.set(true, false);
    std::thread page([this] { watchFor(500ms); });
    EXPECT_TRUE(noAnswerBecomes(false, 2s)) << "a passing check while the home screen shows";
    page.join();
    {
        std::lock_guard lock(checks.mu);
        EXPECT_GE(checks.started, 3) << "checks a period apart while watched";
        EXPECT_EQ(checks.mostAtOnce, 1);
        for (auto l : limits) EXPECT_EQ(l, 5000ms);
    }
}

// Nobody looks: after the one at "ON" no check runs; the page coming back brings one at once.
TEST_F(VpnCheckTest, ChecksRestWhileTheHomeScreenIsNotShown) {
    start();
    ASSERT_TRUE(checks.until([&] { return checks.started == 1 && checks.inFlight == 0; }));
    std::this_thread::sleep_for(kPeriod * 5);
    EXPECT_EQ(checks.count(), 1);
}

// A slow check is never doubled: the next waits for it, however often the page reads.
TEST_F(VpnCheckTest, ChecksNeverOverlap) {
    checks.set(false, true);
    start();
    ASSERT_TRUE(checks.until([&] { return checks.inFlight == 1; }));
    watchFor(kPeriod * 5);
    EXPECT_EQ(checks.count(), 1);
    checks.set(false, false);
    watchFor(kPeriod * 5);
    std::lock_guard lock(checks.mu);
    EXPECT_GE(checks.started, 2);
    EXPECT_EQ(checks.mostAtOnce, 1);
}

// A disconnect ends a check in progress; its answer, whatever it is, is never shown.
TEST_F(VpnCheckTest, DisconnectCancelsTheCheckAndDropsItsAnswer) {
    checks.set(false, true);
    start();
    ASSERT_TRUE(checks.until([&] { return checks.inFlight == 1; }));
    vpn->Stop();
    ASSERT_TRUE(checks.until([&] { return checks.inFlight == 0; }, 1s)) << "the check ended with the connection";
    {
        std::lock_guard lock(checks.mu);
        EXPECT_TRUE(checks.sawCancel);
    }
    auto s = vpn->State();
    EXPECT_EQ(s.state, "OFF");
    EXPECT_FALSE(s.noAnswer);
    watchFor(kPeriod * 3);
    EXPECT_EQ(checks.count(), 1) << "no checks while off";

    // A new connection starts clean and is checked at once.
    checks.set(true, false);
    start();
    ASSERT_TRUE(checks.until([&] { return checks.started == 2 && checks.inFlight == 0; }));
    EXPECT_FALSE(vpn->State().noAnswer);
}

// The engine ending by itself while "no answer" leaves an error, not the flag.
TEST_F(VpnCheckTest, EngineEndClearsTheFlag) {
    checks.set(false, false);
    start();
    ASSERT_TRUE(noAnswerBecomes(true));
    w.lastEngine()->end(2);
    auto s = waitFor("ERROR");
    EXPECT_FALSE(s.noAnswer);
}

}  // namespace
}  // namespace velkora
