// Drives the program's host window from outside, as the shell, the page and the
// user would: reads its state, sends the tray's callback message, reads and picks
// from the tray menu, and posts page messages through the fake runtime's page.
// usage: velkora_window_driver state | handle | icon <handle> | looks | tray <mouse code>
//        | menu <nth string item, 0 = dismiss> | page <json> | alt-f4
#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <string>

#include "platform/win32.hpp"
#include "tests/windows/window_support.hpp"

using namespace velkora;

namespace {

void out(const std::string& s) {
    DWORD n = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), s.data(), static_cast<DWORD>(s.size()), &n, nullptr);
}

// Waits up to `tries` tenths of a second for the program's host window.
HWND hostWindow(int tries) {
    for (int i = 0; i < tries; ++i) {
        if (HWND h = FindWindowW(L"VelkoraWindow", nullptr)) return h;
        Sleep(100);
    }
    return nullptr;
}

// The top-level menu window the tray opened, in whatever process.
HWND openMenu() {
    for (int i = 0; i < 200; ++i) {
        HWND found = nullptr;
        EnumWindows(
            [](HWND h, LPARAM p) -> BOOL {
                wchar_t cls[16] = {};
                GetClassNameW(h, cls, 16);
                if (std::wstring(cls) != L"#32768" || !IsWindowVisible(h)) return TRUE;
                *reinterpret_cast<HWND*>(p) = h;
                return FALSE;
            },
            reinterpret_cast<LPARAM>(&found));
        if (found) return found;
        Sleep(50);
    }
    return nullptr;
}


// Alt+F4 as the keyboard gives it, to whichever window has the focus.
void pressAltF4() {
    INPUT keys[4] = {};
    const WORD sequence[4][2] = {{VK_MENU, 0}, {VK_F4, 0}, {VK_F4, KEYEVENTF_KEYUP}, {VK_MENU, KEYEVENTF_KEYUP}};
    for (int i = 0; i < 4; ++i) {
        keys[i].type = INPUT_KEYBOARD;
        keys[i].ki.wVk = sequence[i][0];
        keys[i].ki.dwFlags = sequence[i][1];
    }
    SendInput(4, keys, sizeof(INPUT));
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    std::wstring mode = argc > 1 ? argv[1] : L"";
    if (mode == L"icon" && argc > 2) {
        // By the handle noted while the program ran: its window may be gone by now.
        auto window = reinterpret_cast<HWND>(static_cast<ULONG_PTR>(std::wcstoull(argv[2], nullptr, 0)));
        bool present = wintest::shellHasIcon(window);
        out(present ? "icon present\n" : "no icon\n");
        return present ? 0 : 1;
    }
    if (mode == L"looks") {
        // Every icon the shell shows, one line each: its look, then its tooltip.
        for (const auto& icon : wintest::shellTrayIcons())
            out(icon.look() + " " + platform::toUtf8(icon.tip) + " (" + std::to_string(icon.turquoise) + "/" +
                std::to_string(icon.grey) + ")\n");
        return 0;
    }
    // "state" answers at once (callers poll it, and ask it whether the window is gone).
    HWND host = hostWindow(mode == L"state" ? 1 : 300);
    if (!host) {
        out("no host window\n");
        return 1;
    }
    if (mode == L"state") {
        RECT r{};
        GetWindowRect(host, &r);
        RECT c{};
        GetClientRect(host, &c);
        char style[16];
        std::snprintf(style, sizeof style, "0x%08lX",
                      static_cast<unsigned long>(GetWindowLongPtrW(host, GWL_STYLE) & ~LONG_PTR{WS_CLIPSIBLINGS}));
        out("visible=" + std::to_string(IsWindowVisible(host) != 0) + " iconic=" + std::to_string(IsIconic(host) != 0) +
            " foreground=" + std::to_string(GetForegroundWindow() == host) + " style=" + style +
            " size=" + std::to_string(r.right - r.left) + "x" + std::to_string(r.bottom - r.top) +
            " client=" + std::to_string(c.right) + "x" + std::to_string(c.bottom) +
            " left=" + std::to_string(r.left) + " top=" + std::to_string(r.top) + "\n");
        return 0;
    }
    if (mode == L"handle") {
        out(std::to_string(reinterpret_cast<ULONG_PTR>(host)) + "\n");
        return 0;
    }
    if (mode == L"alt-f4") {
        // Only the window in front gets the keys.
        if (GetForegroundWindow() != host) {
            out("not in front\n");
            return 1;
        }
        pressAltF4();
        out("pressed\n");
        return 0;
    }
    if (mode == L"tray" && argc > 2) {
        PostMessageW(host, WM_APP + 77, 1, static_cast<LPARAM>(std::wcstoul(argv[2], nullptr, 0)));
        return 0;
    }
    if (mode == L"menu" && argc > 2) {
        // Wine keeps a menu's items in the process that made it, so from here the
        // items cannot be read (the in-process tray test reads them); the keys a
        // user presses still reach the menu: Down moves to the first item, and on
        // past the separator to the next.
        HWND menu = openMenu();
        if (!menu) {
            out("no menu\n");
            return 1;
        }
        out("menu open\n");
        long item = std::wcstol(argv[2], nullptr, 0);  // position among the string items, 0 = dismiss
        if (item <= 0) {
            wintest::pressKey(menu, VK_ESCAPE);
            return 0;
        }
        for (long i = 0; i < item; ++i) wintest::pressKey(menu, VK_DOWN);
        wintest::pressKey(menu, VK_RETURN);
        return 0;
    }
    if (mode == L"page" && argc > 2) {
        HWND page = FindWindowExW(host, nullptr, L"VelkoraFakePage", nullptr);
        std::wstring json = argv[2];
        COPYDATASTRUCT data{0, static_cast<DWORD>(json.size() * sizeof(wchar_t)), json.data()};
        return page && SendMessageW(page, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data)) ? 0 : 1;
    }
    out("usage: state | handle | icon <handle> | looks | tray <code> | menu <id> | page <json> | alt-f4\n");
    return 2;
}
