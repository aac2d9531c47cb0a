// The real program's own window under Xvfb with openbox: its geometry and hints,
// the page's title bar driving the window manager, the ways to hide, bring back
// and close it, and what the page's storage keeps across a restart. tests/desktop/run
// starts the X server, the window manager and a session bus in a network namespace.
// The checks the Wayland suite makes too are written once (tests/support/window_checks);
// those here are X's own: centring, the hints and properties the window manager reads,
// minimise, the stacking and the task list.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <algorithm>
#include <iostream>
#include <sstream>
#include <thread>

#include "engine/port_probe.hpp"
#include "engine/vpn.hpp"
#include "tests/desktop/sni_watcher.hpp"
#include "tests/desktop/x_session.hpp"
#include "tests/integration/ctrl/e2e_support.hpp"
#include "tests/integration/harness/program.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/window_checks.hpp"

namespace velkora::dtest {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using namespace desktop_test;

const std::string kTitle = "VELKORA VPN";

// The top of the first main button in the column left of the page's middle, or -1.
int firstMainButton(XSession& x, ::Window win) {
    auto g = x.geometry(win);
    const int from = 60;
    auto col = x.column(win, g.width / 2 - 110, from, g.height - 60);
    for (int i = 0; i < static_cast<int>(col.size()); ++i)
        if (isMainButton(col[i])) return i + from;
    return -1;
}

// The program's output without WebKit's accessibility-bus warnings: the test session
// has no accessibility bus, and the web process (which NO_AT_BRIDGE does not reach)
// warns when its late answer times out on a loaded machine. Not the program's output.
std::string ownOutput(const std::string& output) {
    std::istringstream in(output);
    std::string out;
    for (std::string line; std::getline(in, line);)
        if (line.find("Can't connect to a11y bus") == std::string::npos) out += line + "\n";
    return out;
}

class Window : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(x.ok()) << "no X display: tests/desktop/run starts one";
        options.localAppData = root / "LocalAppData";
        // The program and the gsettings tool share one private keyfile.
        setenv("GSETTINGS_BACKEND", "keyfile", 1);
        setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        // The test bus has no accessibility bus: GTK's warning when its late answer times
        // out on a loaded machine is not the program's output, which some tests read.
        options.env = {programEnv("DISPLAY"), programEnv("DBUS_SESSION_BUS_ADDRESS"), "GSETTINGS_BACKEND=keyfile",
                       "XDG_CONFIG_HOME=" + (root / "config").string(), "NO_AT_BRIDGE=1"};
    }
    void TearDown() override {
        program.reset();
        // The next test must find neither this window nor this port.
        EXPECT_TRUE(itest::waitForPortFree(itest::kPort));
        EXPECT_TRUE(eventually([&] { return x.windowsTitled(kTitle).empty(); }, 5s));
    }

    // Starts the program and waits for its window with the page's own title bar drawn.
    void start() {
        auto p = itest::Program::start(options);
        ASSERT_TRUE(p) << p.error();
        program.emplace(std::move(*p));
        auto w = x.waitForWindow(kTitle, 15s);
        ASSERT_TRUE(w) << "no window titled " << kTitle << "\n" << program->output() << program->log();
        win = *w;
        waitForThePage();
    }
    // The page's title bar drawn, and its first screen (signed out: the purchase
    // screen with its main button), which comes after every script of the page ran.
    void waitForThePage() {
        ASSERT_TRUE(eventually([&] { return isRed(closeDot()); }, 20s)) << "the page's title bar never showed";
        ASSERT_TRUE(eventually([&] { return firstMainButton(x, win) >= 0; }, 20s)) << "the first screen never showed";
    }

    Pixel closeDot() { return x.pixel(win, x.geometry(win).width - 18, 17); }
    // Page coordinates of the window's title bar buttons, on the screen.
    std::pair<int, int> closeButton() {
        auto g = x.geometry(win);
        return {g.x + g.width - 18, g.y + 17};
    }
    std::pair<int, int> minButton() {
        auto g = x.geometry(win);
        return {g.x + g.width - 39, g.y + 17};
    }

    std::pair<int, int> openCloseDialog() { return desktop_test::openCloseDialog(screen); }
    void closeDialog(bool quit, bool remember = false) { desktop_test::closeDialog(screen, quit, remember); }

    std::optional<int> secondStart() {
        auto again = itest::Program::start(options);
        if (!again) return std::nullopt;
        return again->waitExit(10s);
    }

    XSession x;
    test::TempDir root{"desktop"};
    itest::Options options;
    std::optional<itest::Program> program;
    ::Window win = 0;
    XProgramWindow screen{x, win};
};

TEST_F(Window, OpensCentredFramelessWithItsHintsAndThePagesTitleBar) {
    start();
    checkOpensAtItsSizeFocusedAndFrameless(screen);
    auto s = x.screen();
    EXPECT_EQ(x.geometry(win), (Rect{(s.width - 410) / 2, (s.height - 840) / 2, 410, 840}));
    // The window manager drew no frame around it.
    EXPECT_EQ(x.cardinals(win, "_NET_FRAME_EXTENTS"), (std::vector<long>{0, 0, 0, 0}));
    auto min = x.minSize(win);
    ASSERT_TRUE(min);
    EXPECT_EQ(min->width, 340);
    EXPECT_EQ(min->height, 560);
    EXPECT_EQ(x.text(win, "WM_CLASS").substr(0, 12), std::string("velkora-vpn\0", 12));
    // The icon in its sizes: width, height, then the pixels, for each.
    auto icon = x.cardinals(win, "_NET_WM_ICON");
    ASSERT_GT(icon.size(), 2u);
    EXPECT_EQ(icon[0], 256);
    EXPECT_EQ(ownOutput(program->output()), "");
}

TEST_F(Window, TheWindowSignsInWithATicketAndNoProcessHoldsTheKey) {
    start();  // the page's first screen: drawn only for a page that got the key's cookie
    const std::string key = program->key();
    ASSERT_EQ(key.size(), 64u);
    // The program, its page and network processes, and everything else on the machine.
    std::vector<std::string> holding;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        for (const char* file : {"cmdline", "environ"})
            if (test::readFile(entry.path() / file).find(key) != std::string::npos) holding.push_back(name + ": " + file);
    }
    EXPECT_EQ(holding, std::vector<std::string>{});
    EXPECT_FALSE(test::descendantsNamed(program->pid(), "WebKitWebProces").empty()) << "the scan saw the page's process";
    EXPECT_EQ(program->browserArgs(), "") << "no app-mode browser beside the window";
    EXPECT_EQ(program->log().find(key), std::string::npos);
}

TEST_F(Window, TitleBarMovesCornerResizesDownToTheMinimumAndMinimiseIconifies) {
    start();
    checkTitleBarDragsAndTheCornerResizesDownToTheMinimum(screen);

    // The top left corner too, out and then far inward, down to the minimum; the
    // bottom right corner stays put.
    auto g = x.geometry(win);
    x.drag(g.x + 2, g.y + 2, -50, -30);
    EXPECT_TRUE(eventually([&] { return x.geometry(win) == Rect{g.x - 50, g.y - 30, g.width + 50, g.height + 30}; }, 3s))
        << x.geometry(win).x << "," << x.geometry(win).y << " " << x.geometry(win).width << "x" << x.geometry(win).height;
    g = x.geometry(win);
    x.drag(g.x + 2, g.y + 2, 400, 500);
    EXPECT_TRUE(eventually([&] { auto n = x.geometry(win); return n.width == 340 && n.height == 560; }, 3s))
        << x.geometry(win).width << "x" << x.geometry(win).height;
    EXPECT_EQ(x.geometry(win).x + x.geometry(win).width, g.x + g.width);
    EXPECT_EQ(x.geometry(win).y + x.geometry(win).height, g.y + g.height);

    // A quick click on the title bar (released before the page's call arrives) moves
    // nothing: the window would follow the pointer away. A drag after it, whose call
    // the window takes after the click's, then moves it by exactly its own distance
    // (up and left, away from the screen's lower edge, which the window manager holds).
    g = x.geometry(win);
    x.click(g.x + 150, g.y + 15);
    x.moveTo(g.x + 300, g.y + 300);
    x.drag(g.x + 150, g.y + 15, -30, -20);
    EXPECT_TRUE(eventually([&] { return x.geometry(win) == Rect{g.x - 30, g.y - 20, g.width, g.height}; }, 3s))
        << x.geometry(win).x << "," << x.geometry(win).y << " from " << g.x << "," << g.y;
    g = x.geometry(win);

    auto [mx, my] = minButton();
    x.click(mx, my);
    EXPECT_TRUE(eventually([&] { return x.wmState(win) == 3; }, 3s)) << "WM_STATE " << x.wmState(win);
    EXPECT_FALSE(x.viewable(win));

    // A second start brings it back from the task list's iconified state too.
    EXPECT_EQ(secondStart(), 0);
    EXPECT_TRUE(eventually([&] { return x.wmState(win) == 1 && x.viewable(win); }, 3s));
}

TEST_F(Window, HiddenToTheTrayThenASecondStartBringsItBackRaisedAndFocused) {
    start();
    checkASecondStartBringsTheHiddenWindowBack(screen, [&] { return secondStart(); });
    // Raised too: the window manager stacks it on top.
    EXPECT_TRUE(eventually([&] { return x.topmostClient() == win; }, 3s)) << "top " << x.topmostClient();

    // Hidden means off the task list too (the window manager updates it a moment later).
    ASSERT_TRUE(eventually([&] { return isRed(closeDot()); }, 5s));
    closeDialog(false);
    ASSERT_TRUE(eventually([&] { return !x.viewable(win); }, 3s)) << "still on screen";
    EXPECT_TRUE(eventually([&] {
        auto clients = x.rootCardinals("_NET_CLIENT_LIST");
        return std::count(clients.begin(), clients.end(), static_cast<long>(win)) == 0;
    }, 3s)) << "still in the task list";
    EXPECT_FALSE(program->waitExit(300ms)) << "hiding must not end the program";
}

// The close dialog's quit and Alt+F4 both end the program as every other way out
// does: connection off, the user's proxy back, status 0.
class WindowWhileConnected : public Window {
protected:
    void connectThroughBridge() {
        ASSERT_FALSE(loopbackAccepts(kHttpPort, 200ms)) << "10809 already answers";
        e2e::setUserProxy("8080", "['localhost', '*.intra']");
        before = e2e::proxySnapshot();
        start();
        auto r = test::request(itest::kPort, "POST", "/bridge/connectEx", {{"Content-Type", "application/json"}},
                               nlohmann::json::array({e2e::serverList(), "e2e-1", "Тест", ""}).dump());
        ASSERT_TRUE(r) << r.error();
        ASSERT_TRUE(eventually([&] { return !e2e::engineChildren(program->pid()).empty(); }, 5s));
        ASSERT_TRUE(eventually([&] { return e2e::gsettingsGet(e2e::kProxySchema, "mode") == "'manual'" &&
                                            e2e::proxySnapshot() != before && bridgeState() == "ON"; },
                               5s));
        engines = e2e::engineChildren(program->pid());
    }
    // The end of a run that was connected: everything put back, and the log names
    // the way out once and the disconnect it made.
    void expectCleanEnd(const std::string& way) {
        EXPECT_EQ(program->waitExit(10s), 0);
        for (long e : engines) EXPECT_TRUE(eventually([&] { return !e2e::processAlive(e); }, 3s));
        EXPECT_FALSE(loopbackAccepts(kHttpPort, 200ms));
        EXPECT_EQ(e2e::proxySnapshot(), before);
        EXPECT_FALSE(fs::exists(program->dataDir() / "proxy-before.txt"));
        auto log = program->log();
        checkQuitLoggedOnce(log, "quit: " + way);
        EXPECT_EQ(countMessage(log, "disconnect at exit: was ON, now OFF"), 1) << log;
    }
    std::expected<test::Reply, std::string> bridge(const std::string& command, const std::string& body = "[]") {
        return test::request(itest::kPort, "POST", "/bridge/" + command, {{"Content-Type", "application/json"}}, body);
    }
    std::string bridgeState() {
        auto r = bridge("state");
        if (!r) return "";
        auto j = nlohmann::json::parse(r->body, nullptr, false);
        return j.is_object() ? j.value("state", "") : "";
    }
    // Whether the item reads as connected (or, with false, as disconnected) in both its
    // icon name and its tooltip.
    static bool showsConnected(SniWatcher& panel, bool on) {
        return panel.itemProperty("IconName") == (on ? "'velkora-vpn'" : "'velkora-vpn-off'") &&
               panel.itemProperty("ToolTip").find(on ? "'VELKORA VPN — подключено'" : "'VELKORA VPN — отключено'") !=
                   std::string::npos;
    }
    std::string before;
    std::vector<long> engines;
};

TEST_F(WindowWhileConnected, CloseDialogQuitEndsTheProgramAndTheConnection) {
    e2e::ServerEngine server(root);
    connectThroughBridge();
    quitThrough(screen, Quit::CloseDialog);
    expectCleanEnd("window close dialog");
}

TEST_F(WindowWhileConnected, AltF4EndsTheProgramAndTheConnection) {
    e2e::ServerEngine server(root);
    connectThroughBridge();
    quitThrough(screen, Quit::AltF4);
    expectCleanEnd("window closed");
}

// A sign-in code copied by the page reaches other programs through the clipboard
// selection (xclip), and one they copied reaches the page.
TEST_F(Window, ClipboardBothWaysThroughTheSelection) {
    start();
    checkASignInCodeCopiedAndPastedBothWays(screen, itest::kPort);
}

TEST_F(Window, ThePagesStorageSurvivesARestart) {
    // The close dialog's remembered choice lives in the page's local storage: after a
    // restart the close button hides at once, without asking again.
    start();
    closeDialog(false, /*remember=*/true);
    ASSERT_TRUE(eventually([&] { return !x.viewable(win); }, 3s));
    program->signal(SIGTERM);
    ASSERT_EQ(program->waitExit(10s), 0);
    ASSERT_TRUE(itest::waitForPortFree(itest::kPort));
    EXPECT_TRUE(fs::is_directory(options.localAppData / "VELKORA VPN" / "webview"));

    program.reset();
    start();
    auto [cx, cy] = closeButton();
    x.click(cx, cy);
    EXPECT_TRUE(eventually([&] { return !x.viewable(win); }, 3s)) << "the dialog came back: nothing was kept";
}

TEST_F(Window, TheMouseWheelScrollsThePageWithAndWithoutCompositing) {
    // WebKit's switch forces either way; unset, a machine without a GPU draws without.
    for (const char* way : {"WEBKIT_DISABLE_COMPOSITING_MODE=0", "WEBKIT_DISABLE_COMPOSITING_MODE=1", ""}) {
        SCOPED_TRACE(*way ? way : "the machine's own way");
        auto env = options.env;
        if (*way) options.env.push_back(way);
        start();
        options.env = env;
        // The signed-out first screen's trial button, once the screen is laid out in full
        // (its cards above the button come in as the page fills them).
        int top = -1;
        ASSERT_TRUE(eventually([&] { return (top = firstMainButton(x, win)) > 300; }, 5s))
            << "no main button low on the first screen: " << top;
        auto g = x.geometry(win);
        x.moveTo(g.x + g.width / 2, g.y + 500);
        for (int i = 0; i < 3; ++i) x.click(g.x + g.width / 2, g.y + 500, 5);
        EXPECT_TRUE(eventually([&] { int now = firstMainButton(x, win); return now >= 0 && now < top - 40; }, 3s))
            << "the button stayed at " << firstMainButton(x, win) << " (was " << top << ")";
        program.reset();
        ASSERT_TRUE(itest::waitForPortFree(itest::kPort));
        ASSERT_TRUE(eventually([&] { return x.windowsTitled(kTitle).empty(); }, 5s));
    }
}

TEST_F(Window, AfterThePagesProcessDiesThePageIsLoadedAgainAndAnswers) {
    start();
    // The dialog left open marks the old page's last frame, which the window shows
    // until the new page draws: the title bar's red dot shows only on the new one.
    ASSERT_GE(openCloseDialog().first, 0);
    auto web = test::descendantsNamed(program->pid(), "WebKitWebProces");
    ASSERT_EQ(web.size(), 1u);
    ASSERT_EQ(::kill(static_cast<pid_t>(web[0]), SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { auto now = test::descendantsNamed(program->pid(), "WebKitWebProces");
                                 return now.size() == 1 && now[0] != web[0]; }, 10s))
        << "no new page process";
    waitForThePage();
    closeDialog(false);  // the page answers its close button again
    EXPECT_TRUE(eventually([&] { return !x.viewable(win); }, 3s));
}

TEST_F(Window, NoContextMenuAndNoInspector) {
    start();
    int before = x.mappedTopLevels();
    auto g = x.geometry(win);
    x.click(g.x + g.width / 2, g.y + g.height / 2, 3);
    x.keys("ctrl+shift+i");
    x.keys("F12");
    // The page takes a later click only after it has dealt with those (an open menu
    // would take that click itself, and the dialog would not open).
    openCloseDialog();
    EXPECT_EQ(x.mappedTopLevels(), before) << "a menu or an inspector opened";
    EXPECT_EQ(x.windowsTitled(kTitle).size(), 1u);
    EXPECT_EQ(x.geometry(win).width, 410);  // nothing docked into the window either
}

// The tray item as a panel sees it: registered with the watcher, its icon,
// tooltip and menu, how its look follows the connection, and what its activation
// and menu items do.
TEST_F(WindowWhileConnected, TrayItemMenuAndActivation) {
    SniWatcher panel;
    ASSERT_TRUE(panel.owned());
    e2e::ServerEngine server(root);
    connectThroughBridge();
    ASSERT_TRUE(panel.waitForItem(5s)) << "the item never registered";

    // Connected: the program's own icon and the connected tooltip.
    ASSERT_TRUE(eventually([&] { return showsConnected(panel, true); }, 3s))
        << panel.itemProperty("IconName") << " " << panel.itemProperty("ToolTip");
    EXPECT_EQ(panel.itemProperty("IconName"), "'velkora-vpn'");
    auto themePath = panel.itemProperty("IconThemePath");
    EXPECT_EQ(themePath, "'" + (program->dataDir() / "icons").string() + "'");
    for (const char* name : {"velkora-vpn.png", "velkora-vpn-off.png"})
        EXPECT_EQ(test::readFile(program->dataDir() / "icons" / name).substr(1, 3), "PNG") << name;
    auto pixmaps = panel.itemProperty("IconPixmap");
    EXPECT_NE(pixmaps.find("[(16, 16, "), std::string::npos) << pixmaps.substr(0, 80);
    EXPECT_NE(pixmaps.find("(32, 32, "), std::string::npos);
    EXPECT_EQ(panel.itemProperty("ToolTip"), "('velkora-vpn', [], 'VELKORA VPN — подключено', '')");
    EXPECT_EQ(panel.itemProperty("Title"), "'VELKORA VPN'");
    EXPECT_EQ(panel.itemProperty("Status"), "'Active'");
    EXPECT_EQ(panel.itemProperty("ItemIsMenu"), "false");
    EXPECT_EQ(panel.menuLayout(),
              "(1, (0, {'children-display': <'submenu'>}, [<(1, {'label': <'Открыть VELKORA VPN'>}, "
              "@av [])>, <(3, {'type': <'separator'>}, @av [])>, <(2, {'label': <'Выйти (VPN отключится)'>}, "
              "@av [])>]))");

    // Disconnected: the grey look and its tooltip, announced to the panel with the
    // protocol's signals so that it reads them again.
    const int icons = panel.signalCount("NewIcon"), tips = panel.signalCount("NewToolTip");
    ASSERT_TRUE(bridge("disconnect"));
    ASSERT_TRUE(eventually([&] { return bridgeState() == "OFF"; }, 5s));
    auto off = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return showsConnected(panel, false); }, 3s))
        << panel.itemProperty("IconName") << " " << panel.itemProperty("ToolTip");
    auto shownAfter = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - off);
    std::cout << "tray shows disconnected " << shownAfter.count() << " ms after the state read OFF\n";
    EXPECT_EQ(panel.itemProperty("ToolTip"), "('velkora-vpn-off', [], 'VELKORA VPN — отключено', '')");
    EXPECT_TRUE(eventually([&] { return panel.signalCount("NewIcon") == icons + 1 &&
                                        panel.signalCount("NewToolTip") == tips + 1; }, 2s))
        << panel.signalCount("NewIcon") << " " << panel.signalCount("NewToolTip");
    auto offPixmaps = panel.itemProperty("IconPixmap");
    EXPECT_NE(offPixmaps.find("[(16, 16, "), std::string::npos) << offPixmaps.substr(0, 80);
    EXPECT_NE(offPixmaps, pixmaps) << "the same image for both states";

    // Connected again: back to the first look, again announced once.
    ASSERT_TRUE(bridge("connectEx", nlohmann::json::array({e2e::serverList(), "e2e-1", "Тест", ""}).dump()));
    ASSERT_TRUE(eventually([&] { return bridgeState() == "ON"; }, 10s));
    EXPECT_TRUE(eventually([&] { return showsConnected(panel, true); }, 3s))
        << panel.itemProperty("IconName") << " " << panel.itemProperty("ToolTip");
    EXPECT_EQ(panel.itemProperty("IconPixmap"), pixmaps);
    EXPECT_TRUE(eventually([&] { return panel.signalCount("NewIcon") == icons + 2; }, 2s));
    ASSERT_TRUE(eventually([&] { return e2e::engineChildren(program->pid()).size() == 1; }, 5s));
    engines = e2e::engineChildren(program->pid());

    // "Открыть VELKORA VPN" brings a hidden window back; so does a click on the icon.
    checkHiddenToTheTrayAndBackFromTheItemAndItsMenu(screen, panel, [&] { return !program->waitExit(100ms); });

    // "Выйти (VPN отключится)": the window closes and the program ends like a close.
    EXPECT_EQ(panel.clickMenu(2), "");
    expectCleanEnd("tray menu");
    EXPECT_FALSE(panel.itemOnBus());
}

TEST_F(Window, WithoutAPanelThereIsNoIconAndNoErrorAndALaterPanelFindsTheItem) {
    start();
    EXPECT_EQ(ownOutput(program->output()), "");
    EXPECT_EQ(itest::countLines(program->log(), "tray"), 0) << program->log();
    SniWatcher panel;
    ASSERT_TRUE(panel.owned());
    ASSERT_TRUE(panel.waitForItem(5s));
    EXPECT_EQ(panel.itemProperty("Title"), "'VELKORA VPN'");
}

TEST_F(Window, WithoutASessionBusTheWindowStillWorks) {
    options.env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (root / "no-bus").string());
    start();
    closeDialog(false);
    ASSERT_TRUE(eventually([&] { return !x.viewable(win); }, 3s));
    EXPECT_EQ(secondStart(), 0);
    EXPECT_TRUE(eventually([&] { return x.viewable(win); }, 3s));
}

// The end of the session takes the display away: the program ends like a close.
TEST_F(WindowWhileConnected, TheSessionsEndStopsTheConnectionLikeAClose) {
    // A display of this test's own, so that ending it leaves the others alone. The
    // server picks a free number itself and writes it once it takes connections (the
    // lock files of servers that were killed stay behind in the shared /tmp).
    platform::SpawnOptions xo;
    xo.outputFile = root / "display";
    auto xvfb = platform::spawn({"Xvfb", "-displayfd", "1", "-screen", "0", "1024x900x24", "-nolisten", "tcp"}, xo);
    ASSERT_TRUE(xvfb) << xvfb.error();
    // Its warnings share the file: the number is the line of digits alone.
    std::string number;
    auto numberLine = [&] {
        std::istringstream lines(test::readFile(xo.outputFile));
        for (std::string line; std::getline(lines, line) && !lines.eof();)
            if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) number = line;
        return !number.empty();
    };
    ASSERT_TRUE(eventually(numberLine, 10s)) << test::readFile(xo.outputFile);
    options.env.push_back("DISPLAY=:" + number);

    e2e::ServerEngine server(root);
    ASSERT_FALSE(loopbackAccepts(kHttpPort, 200ms)) << "10809 already answers";
    e2e::setUserProxy("8080", "['localhost', '*.intra']");
    before = e2e::proxySnapshot();
    auto p = itest::Program::start(options);
    ASSERT_TRUE(p) << p.error();
    program.emplace(std::move(*p));
    ASSERT_TRUE(itest::waitForPort(itest::kPort));
    {
        // Closed again before its display goes: Xlib ends a program whose display is lost.
        XSession own((":" + number).c_str());
        ASSERT_TRUE(own.ok());
        ASSERT_TRUE(own.waitForWindow(kTitle, 15s)) << program->output() << program->log();
    }
    EXPECT_EQ(itest::countLines(program->log(), "webview:"), 0) << program->log();
    auto r = test::request(itest::kPort, "POST", "/bridge/connectEx", {{"Content-Type", "application/json"}},
                           nlohmann::json::array({e2e::serverList(), "e2e-1", "Тест", ""}).dump());
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(eventually([&] { return e2e::proxySnapshot() != before && bridgeState() == "ON"; }, 5s));
    engines = e2e::engineChildren(program->pid());

    (*xvfb)->kill();
    (*xvfb)->wait();
    expectCleanEnd("session end");
}

TEST(NoDisplay, SaysWhereTheInterfaceIsAndKeepsServing) {
    itest::Options options;
    options.browser = itest::Browser::Missing;
    auto p = itest::Program::start(options);  // the harness clears DISPLAY
    ASSERT_TRUE(p) << p.error();
    ASSERT_TRUE(itest::waitForPort(itest::kPort));
    ASSERT_TRUE(eventually([&] { return p->output().find("http://127.0.0.1:47321/") != std::string::npos; }, 5s))
        << p->output() << p->log();
    EXPECT_NE(p->output().find("нет дисплея"), std::string::npos) << p->output();
    EXPECT_TRUE(eventually([&] { return itest::countLines(p->log(), "webview: нет дисплея") == 1; }, 2s)) << p->log();
    EXPECT_EQ(itest::countLines(p->log(), "http://127.0.0.1:47321/"), 1) << p->log();
    auto r = test::request(itest::kPort, "POST", "/bridge/version", {}, "[]");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "1.0 (Linux)");
    EXPECT_FALSE(p->waitExit(200ms));
}

}  // namespace
}  // namespace velkora::dtest
