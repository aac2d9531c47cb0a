// The real program's own window on Wayland, with GTK's Wayland backend (no X server
// at all): what the compositor holds of it, the painted page, hiding to the tray and
// coming back from the tray item or a second start, the ways to close it, and the
// clipboard through wl-clipboard. tests/wayland/run starts sway headless, a session
// bus and a network namespace. The checks the X11 suite makes too are written once
// (tests/support/window_checks); those here are Wayland's own (activation tokens, the
// compositor's resize request, the compositor's end). The compositor places the
// window and sway cannot minimise, so the centring and minimise checks of the X11
// suite have no match here.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <thread>

#include "engine/port_probe.hpp"
#include "engine/vpn.hpp"
#include "platform/process.hpp"
#include "tests/desktop/sni_watcher.hpp"
#include "tests/integration/ctrl/e2e_support.hpp"
#include "tests/integration/harness/program.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/window_checks.hpp"
#include "tests/wayland/wayland_session.hpp"

namespace velkora::wtest {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using dtest::SniWatcher;
using namespace desktop_test;

const std::string kAppId = "velkora-vpn";

class Window : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(wl.ok()) << "no compositor with a virtual pointer: tests/wayland/run starts one";
        options.localAppData = root / "LocalAppData";
        // The program and the gsettings tool share one private keyfile.
        setenv("GSETTINGS_BACKEND", "keyfile", 1);
        setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        options.env = {programEnv("WAYLAND_DISPLAY"), programEnv("XDG_RUNTIME_DIR"),
                       programEnv("DBUS_SESSION_BUS_ADDRESS"), "GDK_BACKEND=wayland", "GSETTINGS_BACKEND=keyfile",
                       "XDG_CONFIG_HOME=" + (root / "config").string(), "NO_AT_BRIDGE=1"};
    }
    void TearDown() override {
        program.reset();
        EXPECT_TRUE(itest::waitForPortFree(itest::kPort));
        EXPECT_TRUE(eventually([&] { return !wl.window(kAppId); }, 5s));
    }

    void start() {
        // Away from where the window comes: a pointer over the close dot changes its colour.
        wl.moveTo(1, 1);
        auto p = itest::Program::start(options);
        ASSERT_TRUE(p) << p.error();
        program.emplace(std::move(*p));
        ASSERT_TRUE(eventually([&] { return wl.window(kAppId).has_value(); }, 15s))
            << "no window " << kAppId << "\n" << program->output() << program->log();
        ASSERT_TRUE(eventually([&] { return isRed(closeDot()); }, 20s)) << "the page's title bar never showed";
    }
    Rect rect() {
        auto w = wl.window(kAppId);
        return w ? w->rect : Rect{};
    }
    bool shown() { return wl.window(kAppId).has_value(); }
    bool shownAndFocused() {
        auto w = wl.window(kAppId);
        return w && w->focused;
    }
    Pixel closeDot() { return desktop_test::closeDot(screen); }
    void closeDialog(bool quit) { desktop_test::closeDialog(screen, quit); }
    std::pair<int, int> openCloseDialog() { return desktop_test::openCloseDialog(screen); }

    std::optional<int> secondStart(std::vector<std::string> extraEnv = {}) {
        auto o = options;
        o.env.insert(o.env.end(), extraEnv.begin(), extraEnv.end());
        auto again = itest::Program::start(o);
        if (!again) return std::nullopt;
        return again->waitExit(10s);
    }
    std::expected<test::Reply, std::string> bridge(const std::string& command, const std::string& body = "[]") {
        return test::request(itest::kPort, "POST", "/bridge/" + command, {{"Content-Type", "application/json"}}, body);
    }

    WaylandSession wl;
    WaylandProgramWindow screen{wl, kAppId};
    test::TempDir root{"wayland"};
    itest::Options options;
    std::optional<itest::Program> program;
};

TEST_F(Window, OpensFramelessAtItsSizeFocusedWithItsMinimumAndThePagePainted) {
    start();
    checkOpensAtItsSizeFocusedAndFrameless(screen);
    auto w = wl.window(kAppId);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->title, "VELKORA VPN");
    // Asked for less than the minimum, the compositor stops at it.
    ASSERT_TRUE(wl.command("[app_id=" + kAppId + "] resize set 100 100"));
    EXPECT_TRUE(eventually([&] { auto r = rect(); return r.width == 340 && r.height == 560; }, 3s))
        << rect().width << "x" << rect().height;
    EXPECT_EQ(program->output(), "");
}

TEST_F(Window, TitleBarMovesAndTheCornerResizesDownToTheMinimum) {
    start();
    checkTitleBarDragsAndTheCornerResizesDownToTheMinimum(screen);
}

TEST_F(Window, HiddenToTheTrayAndBackFromTheTrayItemItsMenuAndASecondStart) {
    SniWatcher panel;
    ASSERT_TRUE(panel.owned());
    start();
    ASSERT_TRUE(panel.waitForItem(5s)) << "the item never registered";
    EXPECT_EQ(panel.itemProperty("Title"), "'VELKORA VPN'");

    checkHiddenToTheTrayAndBackFromTheItemAndItsMenu(screen, panel, [&] { return !program->waitExit(100ms); });
    ASSERT_TRUE(eventually([&] { return isRed(closeDot()); }, 5s));
    checkASecondStartBringsTheHiddenWindowBack(screen, [&] { return secondStart(); });

    // The menu's quit ends the program as a close does.
    EXPECT_EQ(panel.clickMenu(2), "");
    EXPECT_EQ(program->waitExit(10s), 0);
    EXPECT_EQ(countMessage(program->log(), "quit: tray menu"), 1) << program->log();
}

// A second start while the window is out of sight (on another workspace, where the
// user went) brings it forward: it hands the running instance the activation token
// its launcher got, and the compositor, which lets no program raise itself, moves to
// the window and gives it the focus. Read from the compositor, not the program.
TEST_F(Window, ASecondStartWithItsActivationTokenBringsTheWindowForward) {
    start();
    // Launchers name it either way: the xdg-activation variable, or the older one of
    // startup notification that GNOME also fills with the token.
    for (const char* variable : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
        SCOPED_TRACE(variable);
        ASSERT_TRUE(wl.command("workspace 2"));
        ASSERT_TRUE(eventually([&] { return wl.focused() != kAppId; }, 3s));
        auto token = wl.activationToken();
        ASSERT_FALSE(token.empty()) << "the compositor gave no activation token";
        EXPECT_EQ(secondStart({std::string(variable) + "=" + token}), 0);
        EXPECT_TRUE(eventually([&] { return shownAndFocused(); }, 5s)) << "focused: " << wl.focused();
        EXPECT_TRUE(eventually([&] { return isRed(closeDot()); }, 3s)) << "not on the screen";
    }
    // Behind another window on the same workspace: focused again. (sway gives an
    // activated floating window the focus without raising it, so what is in front is
    // not read here.)
    ASSERT_TRUE(wl.openOtherWindow(600, 900));
    ASSERT_TRUE(eventually([&] { return wl.focused() == "velkora-test-other"; }, 3s)) << wl.focused();
    ASSERT_TRUE(eventually([&] { return !isRed(closeDot()); }, 3s)) << "the other window does not cover the close dot";
    auto token = wl.activationToken();
    ASSERT_FALSE(token.empty());
    EXPECT_EQ(secondStart({"XDG_ACTIVATION_TOKEN=" + token}), 0);
    EXPECT_TRUE(eventually([&] { return shownAndFocused(); }, 5s)) << "focused: " << wl.focused();
    wl.closeOtherWindow();
}

// A panel on Wayland hands the item the token of the user's click before it activates
// it (StatusNotifierItem's ProvideXdgActivationToken): the window then comes forward
// from behind the workspace the user is on.
TEST_F(Window, TheTrayItemsActivationWithThePanelsTokenBringsTheWindowForward) {
    SniWatcher panel;
    ASSERT_TRUE(panel.owned());
    start();
    ASSERT_TRUE(panel.waitForItem(5s)) << "the item never registered";
    ASSERT_TRUE(wl.command("workspace 2"));
    ASSERT_TRUE(eventually([&] { return wl.focused() != kAppId; }, 3s));
    auto token = wl.activationToken();
    ASSERT_FALSE(token.empty()) << "the compositor gave no activation token";
    auto given = run({"gdbus", "call", "--session", "--dest", panel.itemBus(), "--object-path", panel.itemPath(),
                      "--method", "org.kde.StatusNotifierItem.ProvideXdgActivationToken", token});
    ASSERT_EQ(given.status, 0) << given.output;
    EXPECT_EQ(panel.activate(), "");
    EXPECT_TRUE(eventually([&] { return shownAndFocused(); }, 5s)) << "focused: " << wl.focused();
}

// Neither the page's menu nor the inspector opens. A menu would be a popup, not a
// window of its own: it would take the next click, and the close dialog would not open.
TEST_F(Window, NoContextMenuAndNoInspector) {
    start();
    auto g = rect();
    wl.click(g.x + g.width / 2, g.y + g.height / 2, 3);
    ASSERT_TRUE(wl.keys({"ctrl", "shift"}, "i"));
    ASSERT_TRUE(wl.keys({}, "F12"));
    openCloseDialog();
    EXPECT_EQ(wl.toplevels().size(), 1u) << "an inspector opened";
    EXPECT_EQ(rect().width, 410);  // nothing docked into the window either
}

// The wheel scrolls the page (the first screen's trial button moves up).
TEST_F(Window, TheMouseWheelScrollsThePage) {
    start();
    auto g = rect();
    auto buttonTop = [&] {
        auto col = wl.column(g.x + g.width / 2 - 110, g.y + 60, g.y + g.height - 60);
        for (int i = 0; i < static_cast<int>(col.size()); ++i)
            if (isMainButton(col[i])) return i + 60;
        return -1;
    };
    int top = -1;
    ASSERT_TRUE(eventually([&] { return (top = buttonTop()) > 300; }, 5s)) << "no main button low on the page: " << top;
    wl.moveTo(g.x + g.width / 2, g.y + 500);
    wl.wheel(3);
    EXPECT_TRUE(eventually([&] { int now = buttonTop(); return now >= 0 && now < top - 40; }, 3s))
        << "the button stayed at " << buttonTop() << " (was " << top << ")";
}

// The compositor's close (Alt+F4, bound as GNOME binds it) and the dialog's quit both
// end the program with status 0, the log naming the way out once.
TEST_F(Window, AltF4AndTheDialogsQuitEndTheProgram) {
    for (Quit way : {Quit::AltF4, Quit::CloseDialog}) {
        SCOPED_TRACE(quitMessage(way));
        start();
        quitThrough(screen, way);
        EXPECT_EQ(program->waitExit(10s), 0);
        checkQuitLoggedOnce(program->log(), quitMessage(way));
        program.reset();
        ASSERT_TRUE(itest::waitForPortFree(itest::kPort));
        ASSERT_TRUE(eventually([&] { return !shown(); }, 5s));
    }
}

// A sign-in code copied by the page reaches other programs through wl-clipboard, and
// one they copied reaches the page, Cyrillic and all.
TEST_F(Window, ClipboardBothWaysThroughWlClipboard) {
    start();
    checkASignInCodeCopiedAndPastedBothWays(screen, itest::kPort);
}

// The end of the session takes the compositor away: the program ends like a close,
// with the connection off and the user's proxy back, as it does on X11.
TEST_F(Window, TheSessionsEndStopsTheConnectionLikeAClose) {
    // A compositor of this test's own, so that ending it leaves the suite's alone; like
    // the suite's, it runs as nobody in a runtime folder of its own.
    test::TempDir own{"wl-session"};
    const auto runtime = own / "runtime";
    fs::create_directory(runtime);
    fs::permissions(own, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::permissions(runtime, fs::perms::owner_all);
    ASSERT_EQ(::chown(runtime.c_str(), 65534, 65534), 0);
    ASSERT_TRUE(test::writeFile(own / "sway.conf", "output HEADLESS-1 resolution 1024x900\n"));
    fs::permissions(own / "sway.conf", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    platform::SpawnOptions so;
    so.outputFile = own / "sway.log";
    auto sway = platform::spawn({"env", "-i", "PATH=/usr/bin:/bin", "HOME=" + own.path().string(),
                                 "XDG_RUNTIME_DIR=" + runtime.string(), "WLR_BACKENDS=headless",
                                 "WLR_LIBINPUT_NO_DEVICES=1", "WLR_RENDERER=pixman", "setpriv", "--reuid", "65534",
                                 "--regid", "65534", "--clear-groups", "sway", "-c", (own / "sway.conf").string()},
                                so);
    ASSERT_TRUE(sway) << sway.error();
    // Ended however the test ends: nothing else would end it.
    struct Ender {
        platform::Process& p;
        ~Ender() {
            p.kill();
            p.wait();
        }
    } ender{**sway};
    const auto socket = runtime / "wayland-1";
    ASSERT_TRUE(eventually([&] { return fs::exists(socket); }, 10s)) << test::readFile(so.outputFile);
    options.env.push_back("WAYLAND_DISPLAY=" + socket.string());

    e2e::ServerEngine server(root);
    ASSERT_FALSE(loopbackAccepts(kHttpPort, 200ms)) << "10809 already answers";
    e2e::setUserProxy("8080", "['localhost', '*.intra']");
    const auto before = e2e::proxySnapshot();
    auto p = itest::Program::start(options);
    ASSERT_TRUE(p) << p.error();
    program.emplace(std::move(*p));
    ASSERT_TRUE(itest::waitForPort(itest::kPort));
    auto r = bridge("connectEx", nlohmann::json::array({e2e::serverList(), "e2e-1", "Тест", ""}).dump());
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(eventually([&] { return e2e::proxySnapshot() != before && !e2e::engineChildren(program->pid()).empty(); }, 5s));
    auto engines = e2e::engineChildren(program->pid());
    // Only once the window is up on that compositor does its end say anything.
    ASSERT_TRUE(eventually([&] { return itest::countLines(program->log(), "webview:") == 0 &&
                                        run({"env", "XDG_RUNTIME_DIR=" + runtime.string(),
                                             "WAYLAND_DISPLAY=" + socket.string(), "grim", "-"}).status == 0; }, 5s));
    std::this_thread::sleep_for(1s);  // the page in the window

    (*sway)->kill();
    EXPECT_EQ(program->waitExit(10s), 0) << program->log();
    for (long e : engines) EXPECT_TRUE(eventually([&] { return !e2e::processAlive(e); }, 3s));
    EXPECT_FALSE(loopbackAccepts(kHttpPort, 200ms));
    EXPECT_EQ(e2e::proxySnapshot(), before);
    EXPECT_EQ(countMessage(program->log(), "quit: session end"), 1) << program->log();
    EXPECT_EQ(countMessage(program->log(), "disconnect at exit: was ON, now OFF"), 1) << program->log();
}

}  // namespace
}  // namespace velkora::wtest
