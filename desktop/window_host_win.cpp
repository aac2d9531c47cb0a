// The window on Windows: the frameless host window with the embedded web view,
// and when the web view cannot be had, Microsoft Edge's app mode, and failing that
// the default browser.
#include <cstdint>
#include <thread>

#include <objbase.h>
#include <shellapi.h>

#include "platform/log.hpp"
#include "desktop/tray_win.hpp"
#include "desktop/web_view.hpp"
#include "desktop/window_host.hpp"
#include "desktop/window_host_win.hpp"
#include "desktop/window_system.hpp"
#include "platform/data_dir.hpp"
#include "platform/interface_url.hpp"
#include "platform/process.hpp"
#include "platform/win32.hpp"

namespace velkora {
namespace {

std::wstring environment(const wchar_t* name) {
    DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
    if (n == 0) return {};
    std::wstring value(n, L'\0');
    value.resize(GetEnvironmentVariableW(name, value.data(), n));
    return value;
}

// The host window's own procedure: written once while the window is set up, then only read.
WNDPROC g_previousProc = nullptr;
// The view in the host window while it exists; only the window thread touches it.
WebView* g_view = nullptr;

void signInAgainIfShown(HWND window) {
    if (g_view && IsWindowVisible(window)) signInAgainIfNeeded(*g_view);
}

constexpr LONG_PTR kHostStyle = 0x920F0000;  // WS_POPUP | WS_VISIBLE | WS_CLIPCHILDREN | WS_SYSMENU |
                                             // WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX
constexpr UINT kFrameChanged = 0x27;         // SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER | SWP_FRAMECHANGED
constexpr DWORD kCornerPreference = 33;      // DWMWA_WINDOW_CORNER_PREFERENCE
constexpr std::int32_t kRoundCorners = 2;    // DWMWCP_ROUND

// Windows 11 rounds the corners of a frameless window only when asked; older
// systems do not know the attribute (or the function) and keep square corners.
void roundCorners(HWND window) {
    // From the system folder only: a dwmapi.dll beside the program is never ours.
    HMODULE dwm = LoadLibraryExW(L"dwmapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!dwm) return;
    using SetAttribute = HRESULT(WINAPI*)(HWND, DWORD, LPCVOID, DWORD);
    auto set = reinterpret_cast<SetAttribute>(reinterpret_cast<void*>(GetProcAddress(dwm, "DwmSetWindowAttribute")));
    if (set) (void)set(window, kCornerPreference, &kRoundCorners, sizeof kRoundCorners);
}

}  // namespace

LRESULT CALLBACK subclassProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (trayEvent(window, message, lParam)) {
        // The tray may have shown the window again (a click, or "Открыть").
        signInAgainIfShown(window);
        return 0;
    }
    if (message == kShowMainMessage) {
        showMain(window);
        signInAgainIfShown(window);
        return 0;
    }
    if (message == WM_DESTROY) g_view = nullptr;
    if (message == WM_NCCALCSIZE && wParam == 1) {
        // Not maximised: the whole window is client area, so no frame or caption is
        // drawn. Maximised: the normal calculation keeps the content on the screen
        // rather than under the hidden frame past its edges.
        if (!IsZoomed(window)) return 0;
        return CallWindowProcW(g_previousProc, window, message, wParam, lParam);
    }
    return CallWindowProcW(g_previousProc, window, message, wParam, lParam);
}

void makeFrameless(HWND window) {
    auto previous = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&subclassProc)));
    // A second call must not make subclassProc its own successor.
    if (previous != &subclassProc) g_previousProc = previous;
    // A window made hidden stays hidden: the style's visible bit is kept as it is.
    LONG_PTR style = IsWindowVisible(window) ? kHostStyle : (kHostStyle & ~LONG_PTR{WS_VISIBLE});
    SetWindowLongPtrW(window, GWL_STYLE, style);
    SetWindowPos(window, nullptr, 0, 0, 0, 0, kFrameChanged);
    roundCorners(window);
}

void windowAction(HWND window, const std::string& binding, const std::string& argsJson) {
    if (binding == "velkoraResize") {
        // Only the edges and corners (HTLEFT 10 to HTBOTTOMRIGHT 17) start a sizing loop.
        auto code = resizeEdge(argsJson);
        if (!code) return;
        ReleaseCapture();
        SendMessageW(window, WM_NCLBUTTONDOWN, static_cast<WPARAM>(*code), 0);
    } else if (binding == "velkoraDrag") {
        ReleaseCapture();
        SendMessageW(window, WM_NCLBUTTONDOWN, HTCAPTION, 0);
    } else if (binding == "velkoraMin") {
        ShowWindow(window, SW_MINIMIZE);
    } else if (binding == "velkoraHide") {
        ShowWindow(window, SW_HIDE);
    } else if (binding == "velkoraClose") {
        PostMessageW(window, WM_CLOSE, 0, 0);
    }
}

namespace window_system {

std::string creationFailed(const std::string& cause) {
    // The user reads the short text; the log keeps the runtime's own code.
    log("webview2:", cause);
    return "WebView2 недоступен";
}

void attach(WebView& view) {
    g_view = &view;
    makeFrameless(static_cast<HWND>(view.nativeHandle()));
}

void act(WebView& view, const std::string& binding, const std::string& argsJson) {
    windowAction(static_cast<HWND>(view.nativeHandle()), binding, argsJson);
}

void close(WebView& view) { windowAction(static_cast<HWND>(view.nativeHandle()), "velkoraClose", "[]"); }

// A posted message rather than the host's dispatch: the hook stays set after
// the window is gone, and a message to a window that no longer exists is dropped.
std::function<void()> showHook(WebView& view) {
    auto window = static_cast<HWND>(view.nativeHandle());
    return [window] { PostMessageW(window, kShowMainMessage, 0, 0); };
}

void addTray(WebView& view) { trayAdd(static_cast<HWND>(view.nativeHandle())); }

}  // namespace window_system

std::filesystem::path edgePath() {
    for (const wchar_t* root : {L"ProgramFiles(x86)", L"ProgramFiles", L"LOCALAPPDATA"}) {
        std::wstring value = environment(root);
        if (value.empty()) continue;
        auto candidate = std::filesystem::path(value) / L"Microsoft" / L"Edge" / L"Application" / L"msedge.exe";
        std::error_code ec;
        auto st = std::filesystem::status(candidate, ec);
        if (!ec && std::filesystem::exists(st)) return candidate;
    }
    return {};
}

std::expected<std::vector<std::string>, std::string> edgeCmd(const std::string& address) {
    auto edge = edgePath();
    if (edge.empty()) return std::unexpected(std::string("Microsoft Edge не найден"));
    return appModeCommand(platform::toUtf8(edge.native()), platform::toUtf8((platform::dataDir() / "window").native()),
                          address);
}

std::expected<void, std::string> runWindow(bool hidden) {
    auto shown = runWebView(hidden);
    if (shown) return {};
    log("webview2:", shown.error());
    return runAppModeWindow();
}

void openURL(const std::string& address) {
    // The shell gets one checked address as one value, never a command line that
    // another program parses again: a quote or a space could make it two arguments.
    if (!shellSafeLink(address)) return;
    std::wstring link = platform::toWide(address);
    // Not waited for: the handler it starts stays open when we end. The shell wants
    // a thread of its own with COM set up.
    std::thread([link = std::move(link)] {
        HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
        SHELLEXECUTEINFOW info{};
        info.cbSize = sizeof info;
        info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
        info.lpVerb = L"open";
        info.lpFile = link.c_str();
        info.nShow = SW_SHOWNORMAL;
        (void)ShellExecuteExW(&info);
        if (SUCCEEDED(com)) CoUninitialize();
    }).detach();
}

}  // namespace velkora
