#pragma once
// Driving windows and menus from outside the code under test: finding a process's
// top-level windows, reading an open popup menu, choosing from it with the keys a
// user would press.
#include <windows.h>

#include <commctrl.h>
#include <shellapi.h>

#include <chrono>
#include <cstdlib>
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

// One icon of the notification area as the shell shows it: its tooltip text and
// how its picture reads on the screen.
struct ShellIcon {
    std::wstring tip;
    int turquoise = 0;  // pixels of the connected shield
    int grey = 0;       // pixels of the disconnected one (neither white nor black)
    // "connected", "disconnected" or "other" (the stock icon, say), from the pixels.
    std::string look() const {
        if (turquoise >= 20 && grey < turquoise / 4) return "connected";
        if (grey >= 20 && turquoise == 0) return "disconnected";
        return "other";
    }
};

// The tooltip of the tooltip control's first tool, read inside the shell's process:
// the control keeps the text there, and the message takes pointers into that process.
inline std::wstring remoteTipText(HWND tooltip, HWND* tool = nullptr) {
    DWORD pid = 0;
    GetWindowThreadProcessId(tooltip, &pid);
    HANDLE proc = OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE | PROCESS_QUERY_INFORMATION,
                              FALSE, pid);
    if (!proc) return L"";
    constexpr SIZE_T kChars = 4096;  // more than the control ever copies
    auto* remote = static_cast<char*>(
        VirtualAllocEx(proc, nullptr, sizeof(TTTOOLINFOW) + kChars * sizeof(wchar_t), MEM_COMMIT, PAGE_READWRITE));
    std::wstring text;
    if (remote) {
        TTTOOLINFOW ti{};
        ti.cbSize = sizeof ti;
        if (WriteProcessMemory(proc, remote, &ti, sizeof ti, nullptr) &&
            SendMessageW(tooltip, TTM_ENUMTOOLSW, 0, reinterpret_cast<LPARAM>(remote)) &&
            ReadProcessMemory(proc, remote, &ti, sizeof ti, nullptr)) {
            if (tool) *tool = ti.hwnd;
            ti.lpszText = reinterpret_cast<LPWSTR>(remote + sizeof(TTTOOLINFOW));
            std::vector<wchar_t> buffer(kChars, 0);
            if (WriteProcessMemory(proc, remote, &ti, sizeof ti, nullptr) &&
                WriteProcessMemory(proc, remote + sizeof(TTTOOLINFOW), buffer.data(), sizeof(wchar_t), nullptr)) {
                SendMessageW(tooltip, TTM_GETTEXTW, kChars, reinterpret_cast<LPARAM>(remote));
                if (ReadProcessMemory(proc, remote + sizeof(TTTOOLINFOW), buffer.data(),
                                      (kChars - 1) * sizeof(wchar_t), nullptr))
                    text = buffer.data();
            }
        }
        VirtualFreeEx(proc, remote, 0, MEM_RELEASE);
    }
    CloseHandle(proc);
    return text;
}

// Every icon in Wine's notification area (a window of its own on a display without
// a desktop panel, one child window per icon), each with the tooltip whose tool is
// that child, and its picture as read back from the screen.
inline std::vector<ShellIcon> shellTrayIcons() {
    struct Windows {
        std::vector<HWND> icons, tooltips;
    } w;
    EnumWindows(
        [](HWND h, LPARAM p) -> BOOL {
            auto* w = reinterpret_cast<Windows*>(p);
            wchar_t cls[64] = {};
            GetClassNameW(h, cls, 64);
            if (std::wstring(cls) == L"tooltips_class32") w->tooltips.push_back(h);
            if (std::wstring(cls) == L"__winex11_standalone_tray" && IsWindowVisible(h))
                EnumChildWindows(
                    h,
                    [](HWND c, LPARAM p) -> BOOL {
                        if (IsWindowVisible(c)) reinterpret_cast<Windows*>(p)->icons.push_back(c);
                        return TRUE;
                    },
                    p);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&w));
    std::vector<ShellIcon> out;
    HDC screen = GetDC(nullptr);
    for (HWND icon : w.icons) {
        ShellIcon s;
        for (HWND t : w.tooltips) {
            HWND tool = nullptr;
            auto text = remoteTipText(t, &tool);
            if (tool == icon) s.tip = text;
        }
        RECT r{};
        GetWindowRect(icon, &r);
        for (int y = r.top; y < r.bottom; ++y)
            for (int x = r.left; x < r.right; ++x) {
                COLORREF c = GetPixel(screen, x, y);
                int red = GetRValue(c), green = GetGValue(c), blue = GetBValue(c);
                if (green > 180 && blue > 140 && red < 120) ++s.turquoise;
                else if (red > 90 && red < 215 && std::abs(red - green) < 25 && std::abs(green - blue) < 25) ++s.grey;
            }
        out.push_back(s);
    }
    ReleaseDC(nullptr, screen);
    return out;
}

}  // namespace velkora::wintest
