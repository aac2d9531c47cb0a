// Starting at log-in on the Linux desktop, with the real program under Xvfb and a
// panel played over D-Bus: the autostart entry the program writes is valid, and
// what its Exec key starts is the program waiting in the tray, no window shown,
// until the tray or a second start brings the window.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>

#include "desktop/autostart.hpp"
#include "platform/process.hpp"
#include "tests/desktop/sni_watcher.hpp"
#include "tests/desktop/x_session.hpp"
#include "tests/integration/harness/program.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/temp_dir.hpp"

namespace velkora::dtest {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kTitle = "VELKORA VPN";

std::string fromEnvironment(const char* name) {
    const char* v = std::getenv(name);
    return std::string(name) + "=" + (v ? v : "");
}

class StartAtLogIn : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(x.ok()) << "no X display: tests/desktop/run starts one";
        options.localAppData = root / "LocalAppData";
        options.env = {fromEnvironment("DISPLAY"), fromEnvironment("DBUS_SESSION_BUS_ADDRESS"),
                       "GSETTINGS_BACKEND=keyfile", "XDG_CONFIG_HOME=" + (root / "config").string(), "NO_AT_BRIDGE=1"};
    }
    void TearDown() override {
        program.reset();
        EXPECT_TRUE(itest::waitForPortFree(itest::kPort));
        EXPECT_TRUE(eventually([&] { return x.windowsTitled(kTitle).empty(); }, 5s));
    }

    void run() {
        auto p = itest::Program::start(options);
        ASSERT_TRUE(p) << p.error();
        program.emplace(std::move(*p));
        ASSERT_TRUE(itest::waitForPort(itest::kPort, 15s)) << program->output() << program->log();
    }
    void end() {
        program->signal(SIGTERM);
        EXPECT_EQ(program->waitExit(10s), 0);
        ASSERT_TRUE(itest::waitForPortFree(itest::kPort));
        program.reset();
    }
    std::string autostart(const std::string& body) {
        auto r = test::request(itest::kPort, "POST", "/bridge/autostart", {{"Content-Type", "application/json"}}, body);
        if (!r) return "no answer: " + r.error();
        return r->body;
    }
    bool shownInFront(::Window w) { return x.viewable(w) && x.activeWindow() == w; }

    XSession x;
    test::TempDir root{"autostart"};
    fs::path entry = root / "config" / "autostart" / "velkora-vpn.desktop";
    itest::Options options;
    std::optional<itest::Program> program;
};

TEST_F(StartAtLogIn, TheEntryIsValidAndStartsTheProgramInTheTrayUntilAskedForTheWindow) {
    SniWatcher panel;
    ASSERT_TRUE(panel.owned());
    run();
    EXPECT_EQ(autostart("[]"), "0");
    EXPECT_EQ(autostart(R"(["1"])"), "1");
    ASSERT_TRUE(fs::exists(entry));
    auto check = platform::runHelper({"desktop-file-validate", entry.string()}, "", 30s);
    ASSERT_TRUE(check) << check.error();
    EXPECT_EQ(check->exitCode, 0) << check->output;
    EXPECT_EQ(check->output, "");
    auto command = desktopEntryCommand(test::readFile(entry));
    ASSERT_TRUE(command);
    ASSERT_EQ(command->size(), 2u);
    EXPECT_EQ(fs::path((*command)[0]), fs::canonical(VELKORA_PROGRAM));
    EXPECT_EQ((*command)[1], "--background");
    end();

    // The log-in: what the entry says, run as the session would.
    options.binary = (*command)[0];
    options.args.assign(command->begin() + 1, command->end());
    run();
    ASSERT_TRUE(panel.waitForItem(15s)) << "no tray item\n" << program->log();
    // The item is put up after the window is made: a window that was to be shown
    // would exist on the X server by now.
    EXPECT_EQ(x.windowsTitled(kTitle).size(), 0u) << "a window was made visible";
    EXPECT_EQ(autostart("[]"), "1") << "the program started by the entry reads it as its own";

    // The tray item brings the window, with its page loaded meanwhile.
    EXPECT_EQ(panel.activate(), "");
    auto win = x.waitForWindow(kTitle, 10s);
    ASSERT_TRUE(win);
    EXPECT_TRUE(eventually([&] { return shownInFront(*win); }, 5s));
    EXPECT_EQ(x.geometry(*win).width, 410);

    EXPECT_EQ(autostart(R"(["0"])"), "0");
    EXPECT_FALSE(fs::exists(entry));
    end();
}

TEST_F(StartAtLogIn, InTheBackgroundASecondStartBringsTheWindowAndUnknownOptionsAreRefused) {
    SniWatcher panel;
    ASSERT_TRUE(panel.owned());
    options.args = {"--background"};
    run();
    ASSERT_TRUE(panel.waitForItem(15s)) << "no tray item\n" << program->log();
    EXPECT_EQ(x.windowsTitled(kTitle).size(), 0u) << "a window was made visible";

    // A second start, with or without the argument, brings the window forward.
    auto again = itest::Program::start([&] {
        auto o = options;
        o.args.clear();
        return o;
    }());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->waitExit(10s), 0);
    auto win = x.waitForWindow(kTitle, 10s);
    ASSERT_TRUE(win);
    EXPECT_TRUE(eventually([&] { return shownInFront(*win); }, 5s));
    end();

    // A bare word (some launchers pass one): the window shows as without any.
    options.args = {"background"};
    run();
    auto shown = x.waitForWindow(kTitle, 15s);
    ASSERT_TRUE(shown);
    EXPECT_TRUE(eventually([&] { return x.viewable(*shown); }, 10s));
    end();

    // An option it does not know is refused before anything starts.
    options.args = {"--verbose", "--background"};
    auto refused = itest::Program::start(options);
    ASSERT_TRUE(refused) << refused.error();
    EXPECT_EQ(refused->waitExit(10s), 2);
    EXPECT_NE(refused->output().find("velkora-vpn: неизвестный параметр «--verbose»"), std::string::npos)
        << refused->output();
    EXPECT_FALSE(itest::portAccepts(itest::kPort));
    EXPECT_TRUE(x.windowsTitled(kTitle).empty());
}

}  // namespace
}  // namespace velkora::dtest
