// The notification-area icon: the way back to a window the page has hidden.
#include "desktop/tray_win.hpp"

#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <string_view>

#include "desktop/tray_state.hpp"
#include "desktop/window_host.hpp"
#include "platform/log.hpp"
#include "platform/win32.hpp"

namespace velkora {

// Our record must be exactly the system's, field by field.
static_assert(sizeof(notifyIconData) == 976);
static_assert(sizeof(notifyIconData) == sizeof(NOTIFYICONDATAW));
static_assert(offsetof(notifyIconData, HWnd) == offsetof(NOTIFYICONDATAW, hWnd));
static_assert(offsetof(notifyIconData, UCallbackMessage) == offsetof(NOTIFYICONDATAW, uCallbackMessage));
static_assert(offsetof(notifyIconData, HIcon) == offsetof(NOTIFYICONDATAW, hIcon));
static_assert(offsetof(notifyIconData, SzTip) == offsetof(NOTIFYICONDATAW, szTip));
static_assert(offsetof(notifyIconData, SzInfo) == offsetof(NOTIFYICONDATAW, szInfo));
static_assert(offsetof(notifyIconData, UVersion) == offsetof(NOTIFYICONDATAW, uVersion));
static_assert(offsetof(notifyIconData, SzInfoTitle) == offsetof(NOTIFYICONDATAW, szInfoTitle));
static_assert(offsetof(notifyIconData, GuidItem) == offsetof(NOTIFYICONDATAW, guidItem));
static_assert(offsetof(notifyIconData, HBalloonIcon) == offsetof(NOTIFYICONDATAW, hBalloonIcon));

namespace {

// The window thread puts the icon up; the quit task and the window thread may each
// take it down, so the flag is claimed by exactly one removal.
std::atomic<HWND> g_trayWindow{nullptr};
std::atomic<bool> g_iconPresent{false};
bool g_shownConnected = false;  // the look the shell has; window thread only

BOOL notify(DWORD what, notifyIconData& record) {
    return Shell_NotifyIconW(what, reinterpret_cast<NOTIFYICONDATAW*>(&record));
}

HICON loadIcon(int group) {
    HMODULE self = nullptr;
    GetModuleHandleExW(0, nullptr, &self);
    int side = GetSystemMetrics(SM_CXSMICON);
    return static_cast<HICON>(LoadImageW(self, MAKEINTRESOURCEW(group), IMAGE_ICON, side, side, LR_SHARED));
}

// The look of the state; without its group, the program's icon, then the stock one.
HICON stateIcon(bool connected) {
    HICON icon = connected ? nullptr : loadIcon(kIconDisconnected);
    if (!icon) icon = loadIcon(kIconConnected);
    return icon ? icon : LoadIconW(nullptr, IDI_APPLICATION);
}

void fillState(notifyIconData& record, bool connected) {
    record.HIcon = stateIcon(connected);
    auto tip = platform::toWide(trayTip(connected));
    std::copy_n(tip.data(), std::min<std::size_t>(tip.size(), 127), record.SzTip);
}

void CALLBACK stateTimer(HWND, UINT, UINT_PTR, DWORD) { trayFollowState(); }

}  // namespace

void trayAdd(HWND window) {
    g_trayWindow = window;
    notifyIconData record{};
    record.CbSize = sizeof record;
    record.HWnd = window;
    record.UID = 1;
    record.UFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    record.UCallbackMessage = kTrayMessage;
    g_shownConnected = trayConnected();
    fillState(record, g_shownConnected);
    if (!notify(NIM_ADD, record)) return;
    g_iconPresent = true;
    SetTimer(window, kTrayStateTimer, static_cast<UINT>(kTrayStatePeriod.count()), stateTimer);
}

void trayFollowState() {
    if (!g_iconPresent) return;
    bool now = trayConnected();
    if (now == g_shownConnected) return;
    notifyIconData record{};
    record.CbSize = sizeof record;
    record.HWnd = g_trayWindow.load();
    record.UID = 1;
    record.UFlags = NIF_ICON | NIF_TIP;
    fillState(record, now);
    // A refused change is tried again on the next tick.
    if (notify(NIM_MODIFY, record)) g_shownConnected = now;
}

void trayRemove() {
    if (!g_iconPresent.exchange(false)) return;
    // Only the window thread can stop its timer; elsewhere the cleared flag stills it.
    KillTimer(g_trayWindow.load(), kTrayStateTimer);
    notifyIconData record{};
    record.CbSize = sizeof record;
    record.HWnd = g_trayWindow.load();
    record.UID = 1;
    (void)notify(NIM_DELETE, record);
}

void showMain(HWND window) {
    ShowWindow(window, SW_SHOW);
    ShowWindow(window, SW_RESTORE);
    SetForegroundWindow(window);
}

bool trayEvent(HWND window, UINT message, LPARAM lParam) {
    if (message != kTrayMessage) return false;
    switch (LOWORD(lParam)) {
    case WM_LBUTTONUP:
    case WM_LBUTTONDBLCLK:
        showMain(window);
        break;
    case WM_RBUTTONUP: {
        HMENU menu = CreatePopupMenu();
        AppendMenuW(menu, MF_STRING, kTrayOpenItem, platform::toWide(kTrayOpenLabel).c_str());
        AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
        AppendMenuW(menu, MF_STRING, kTrayQuitItem, platform::toWide(kTrayQuitLabel).c_str());
        POINT at{};
        GetCursorPos(&at);
        // Without it the menu would stay open when the user clicks elsewhere.
        SetForegroundWindow(window);
        UINT chosen = static_cast<UINT>(TrackPopupMenu(menu, kTrayMenuFlags, at.x, at.y, 0, window, nullptr));
        DestroyMenu(menu);
        if (chosen == kTrayOpenItem) showMain(window);
        // The same way out as the page's close button: the window goes, the program ends.
        else if (chosen == kTrayQuitItem) {
            logQuit("tray menu");
            PostMessageW(window, WM_CLOSE, 0, 0);
        }
        break;
    }
    default:
        break;
    }
    return true;
}

}  // namespace velkora
