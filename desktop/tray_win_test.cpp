// The notification-area icon and its menu under the system's own shell: the icon
// as the shell sees it, and the callback message with each mouse code.
#include <windows.h>

#include <shellapi.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "desktop/tray_state.hpp"
#include "desktop/tray_win.hpp"
#include "desktop/window_host.hpp"
#include "platform/win32.hpp"
#include "tests/windows/window_support.hpp"

using namespace velkora;
using namespace velkora::wintest;

namespace {

// A plain top-level window standing in for the host window, hidden at the start.
class StandIn {
public:
    StandIn() {
        WNDCLASSW wc{};
        wc.lpfnWndProc = DefWindowProcW;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"VelkoraTrayStandIn";
        RegisterClassW(&wc);
        window = CreateWindowExW(0, wc.lpszClassName, L"stand-in", WS_OVERLAPPEDWINDOW, 100, 100, 300, 400, nullptr,
                                 nullptr, wc.hInstance, nullptr);
    }
    ~StandIn() { DestroyWindow(window); }
    bool shown() const { return IsWindowVisible(window) && !IsIconic(window); }
    // Whether a WM_CLOSE waits in the queue for the window (taken out if so).
    bool closeQueued() const {
        MSG msg;
        return PeekMessageW(&msg, window, WM_CLOSE, WM_CLOSE, PM_REMOVE) != 0;
    }
    HWND window;
};


LPARAM code(UINT mouseMessage) { return static_cast<LPARAM>(mouseMessage); }

// Runs this thread's messages (the tray's timer among them) until `done` holds or
// the limit passes.
bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

// The one icon the shell shows, as "look tooltip"; what there is otherwise.
std::wstring shellLook() {
    auto icons = shellTrayIcons();
    if (icons.size() != 1) return L"icons: " + std::to_wstring(icons.size());
    return platform::toWide(icons[0].look()) + L" " + icons[0].tip;
}

}  // namespace

TEST(Tray, IconGoesUpAndComesDownOnce) {
    StandIn host;
    trayRemove();  // before any add: nothing to take down
    EXPECT_FALSE(shellHasIcon(host.window));

    trayAdd(host.window);
    ASSERT_TRUE(shellHasIcon(host.window));

    trayRemove();
    EXPECT_FALSE(shellHasIcon(host.window));
    trayRemove();  // a second removal changes nothing
    EXPECT_FALSE(shellHasIcon(host.window));
}

TEST(Tray, LeftClicksBringTheWindowBackAndOtherCodesDoNothing) {
    StandIn host;
    for (UINT shows : {WM_LBUTTONUP, WM_LBUTTONDBLCLK}) {
        for (int how : {SW_HIDE, SW_MINIMIZE}) {
            ShowWindow(host.window, how);
            ASSERT_FALSE(host.shown());
            EXPECT_TRUE(trayEvent(host.window, kTrayMessage, code(shows)));
            EXPECT_TRUE(host.shown()) << "code " << shows << " after ShowWindow " << how;
        }
    }
    // Only the low 16 bits carry the mouse code.
    ShowWindow(host.window, SW_HIDE);
    EXPECT_TRUE(trayEvent(host.window, kTrayMessage, 0x7FFF0000 | code(WM_LBUTTONUP)));
    EXPECT_TRUE(host.shown());

    ShowWindow(host.window, SW_HIDE);
    for (UINT nothing : {WM_MOUSEMOVE, WM_LBUTTONDOWN, WM_RBUTTONDOWN, WM_MBUTTONDOWN, WM_MBUTTONUP, WM_RBUTTONDBLCLK}) {
        EXPECT_TRUE(trayEvent(host.window, kTrayMessage, code(nothing))) << nothing;  // consumed all the same
        EXPECT_FALSE(host.shown()) << nothing;
    }
    // Not the tray's message: left to the window procedure.
    EXPECT_FALSE(trayEvent(host.window, kTrayMessage + 1, code(WM_LBUTTONUP)));
    EXPECT_FALSE(trayEvent(host.window, WM_MOUSEMOVE, code(WM_LBUTTONUP)));
    EXPECT_FALSE(host.shown());
    EXPECT_FALSE(host.closeQueued());
}

TEST(Tray, RightClickMenuOpensAndQuits) {
    const std::vector<MenuItem> expected = {
        {kTrayOpenItem, false, L"Открыть VELKORA VPN"},
        {0, true, L""},
        {kTrayQuitItem, false, L"Выйти (VPN отключится)"},
    };
    struct Case {
        const char* what;
        UINT choose;  // 0: dismissed with Escape
        bool shown;
        bool closes;
    };
    for (const Case& c : {Case{"dismissed", 0, false, false}, Case{"open item", kTrayOpenItem, true, false},
                          Case{"quit item", kTrayQuitItem, false, true}}) {
        StandIn host;
        // The menu blocks this thread inside trayEvent; a helper reads and drives it.
        auto driver = std::async(std::launch::async, [&]() -> std::vector<MenuItem> {
            HWND menu = waitForWindowOf(GetCurrentProcessId(), L"#32768");
            if (!menu) return {};
            auto items = readMenu(menu);
            chooseFromMenu(menu, c.choose);
            return items;
        });
        EXPECT_TRUE(trayEvent(host.window, kTrayMessage, code(WM_RBUTTONUP))) << c.what;
        EXPECT_EQ(driver.get(), expected) << c.what;
        EXPECT_EQ(host.shown(), c.shown) << c.what;
        EXPECT_EQ(host.closeQueued(), c.closes) << c.what;
    }
}

// The icon as the shell shows it follows the connection: the grey look with
// "отключено", the program's own with "подключено", changed by the window's timer.
TEST(Tray, IconAndTooltipFollowTheConnection) {
    static std::atomic<bool> connected{false};
    setTrayConnectedSource([] { return connected.load(); });
    StandIn host;
    trayAdd(host.window);
    ASSERT_TRUE(shellHasIcon(host.window));
    const std::wstring on = L"connected VELKORA VPN — подключено", off = L"disconnected VELKORA VPN — отключено";
    EXPECT_TRUE(pumpUntil([&] { return shellLook() == off; }, std::chrono::seconds(3))) << shellLook();

    connected = true;
    EXPECT_TRUE(pumpUntil([&] { return shellLook() == on; }, std::chrono::seconds(3))) << shellLook();
    connected = false;
    EXPECT_TRUE(pumpUntil([&] { return shellLook() == off; }, std::chrono::seconds(3))) << shellLook();

    // Connected when the icon goes up: it starts in that look.
    trayRemove();
    connected = true;
    trayAdd(host.window);
    EXPECT_TRUE(pumpUntil([&] { return shellLook() == on; }, std::chrono::seconds(3))) << shellLook();
    trayRemove();
    // Once removed, a change reaches the shell no more (the timer has stopped).
    connected = false;
    trayFollowState();
    EXPECT_FALSE(shellHasIcon(host.window));
    setTrayConnectedSource({});
}
