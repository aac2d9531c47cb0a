#pragma once
// Driving windows and menus from outside the code under test: finding a process's
// top-level windows, reading an open popup menu, choosing from it with the keys a
// user would press.
#include <windows.h>

#include <shellapi.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace velkora::wintest {

// Asks the shell whether it holds the icon (id 1) of the window: changing an icon
// the shell does not have fails. Nothing is changed (no fields are named).
inline bool shellHasIcon(HWND window) {
    NOTIFYICONDATAW probe{};
    probe.cbSize = sizeof probe;
    probe.hWnd = window;
    probe.uID = 1;
    return Shell_NotifyIconW(NIM_MODIFY, &probe) != 0;
}

// The first visible top-level window of the class that belongs to the process.
inline HWND findWindowOf(DWORD pid, const wchar_t* cls, bool visibleOnly = true) {
    struct Search {
        DWORD pid;
        const wchar_t* cls;
        bool visibleOnly;
        HWND found = nullptr;
    } s{pid, cls, visibleOnly};
    EnumWindows(
        [](HWND h, LPARAM p) -> BOOL {
            auto* s = reinterpret_cast<Search*>(p);
            DWORD owner = 0;
            GetWindowThreadProcessId(h, &owner);
            wchar_t name[64] = {};
            GetClassNameW(h, name, 64);
            if (owner != s->pid || std::wstring(name) != s->cls) return TRUE;
            if (s->visibleOnly && !IsWindowVisible(h)) return TRUE;
            s->found = h;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&s));
    return s.found;
}

inline HWND waitForWindowOf(DWORD pid, const wchar_t* cls, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (HWND h = findWindowOf(pid, cls)) return h;
        if (std::chrono::steady_clock::now() > end) return nullptr;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

struct MenuItem {
    UINT id;
    bool separator;
    std::wstring text;
    bool operator==(const MenuItem&) const = default;
};

// The items of the popup menu that the menu window shows.
inline std::vector<MenuItem> readMenu(HWND menuWindow) {
    std::vector<MenuItem> items;
    auto menu = reinterpret_cast<HMENU>(SendMessageW(menuWindow, 0x01E1 /* MN_GETHMENU */, 0, 0));
    if (!menu) return items;
    int n = GetMenuItemCount(menu);
    for (int i = 0; i < n; ++i) {
        wchar_t text[128] = {};
        GetMenuStringW(menu, static_cast<UINT>(i), text, 128, MF_BYPOSITION);
        UINT state = GetMenuState(menu, static_cast<UINT>(i), MF_BYPOSITION);
        items.push_back({GetMenuItemID(menu, i), (state & MF_SEPARATOR) != 0, text});
    }
    return items;
}

inline void pressKey(HWND window, WPARAM key) {
    PostMessageW(window, WM_KEYDOWN, key, 1);
    PostMessageW(window, WM_KEYUP, key, 0xC0000001);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// Moves the highlight down to the item with the id and presses Enter; 0 picks
// nothing and presses Escape instead.
inline bool chooseFromMenu(HWND menuWindow, UINT id) {
    if (id == 0) {
        pressKey(menuWindow, VK_ESCAPE);
        return true;
    }
    auto menu = reinterpret_cast<HMENU>(SendMessageW(menuWindow, 0x01E1 /* MN_GETHMENU */, 0, 0));
    for (int step = 0; step < 8; ++step) {
        pressKey(menuWindow, VK_DOWN);
        if (GetMenuState(menu, id, MF_BYCOMMAND) & MF_HILITE) {
            pressKey(menuWindow, VK_RETURN);
            return true;
        }
    }
    pressKey(menuWindow, VK_ESCAPE);
    return false;
}

}  // namespace velkora::wintest
