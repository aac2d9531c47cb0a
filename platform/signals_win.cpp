// The interrupt and terminate signals on Windows: the console control events, and
// the end of the user's session. A windowed program gets no console events when
// Windows logs off or shuts down, so a hidden top-level window of our own, on a
// thread of its own, answers the session messages in every mode of the program.
#include <atomic>
#include <thread>

#include "platform/signals.hpp"
#include "platform/win32.hpp"

namespace velkora::platform {
namespace {

std::atomic<bool> g_fired{false};
HANDLE g_event = nullptr;  // set once by the first signal; the watcher waits on it

void fire() {
    if (!g_fired.exchange(true)) SetEvent(g_event);
}

BOOL WINAPI onConsoleEvent(DWORD type) {
    switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        fire();
        return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        // Windows ends the process as soon as this returns: hold it here while the
        // watcher stops the connection and ends the process itself.
        fire();
        Sleep(INFINITE);
        return TRUE;
    default:
        return FALSE;
    }
}

LRESULT CALLBACK sessionProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
    case WM_QUERYENDSESSION:
        // Another program may still cancel the log-off; the connection stays until
        // the end is certain.
        return TRUE;
    case WM_ENDSESSION:
        if (wp) {
            // The session ends once this returns, so the stop happens before.
            fire();
            Sleep(INFINITE);
        }
        return 0;
    default:
        return DefWindowProcW(hwnd, msg, wp, lp);
    }
}

void runSessionWindow() {
    HINSTANCE module = GetModuleHandleW(nullptr);
    WNDCLASSW wc{};
    wc.lpfnWndProc = sessionProc;
    wc.hInstance = module;
    wc.lpszClassName = kSessionWindowClass;
    RegisterClassW(&wc);
    // A top-level window, never shown: message-only windows get no session messages.
    HWND hwnd = CreateWindowExW(0, kSessionWindowClass, L"VELKORA VPN", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                                module, nullptr);
    if (!hwnd) return;
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0) > 0) {
        TranslateMessage(&m);
        DispatchMessageW(&m);
    }
}

}  // namespace

void watchSignals(std::function<void()> onSignal) {
    if (g_event) return;
    g_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!g_event) return;
    std::thread([handler = std::move(onSignal)] {
        WaitForSingleObject(g_event, INFINITE);
        handler();
    }).detach();
    // Ctrl+C may have been switched off for us by whoever started the program
    // (that setting is inherited); we want it.
    SetConsoleCtrlHandler(nullptr, FALSE);
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
    std::thread(runSessionWindow).detach();
}

}  // namespace velkora::platform
