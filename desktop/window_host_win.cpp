// The window on Windows. Until the embedded web view arrives, the interface opens
// in Microsoft Edge's app mode, and failing that in the default browser.
#include <mutex>

#include "app/log.hpp"
#include "app/router.hpp"
#include "desktop/window_host.hpp"
#include "desktop/window_host_win.hpp"
#include "platform/data_dir.hpp"
#include "platform/process.hpp"
#include "platform/win32.hpp"

namespace velkora {
namespace {

std::string interfaceURL() { return "http://127.0.0.1:" + std::to_string(kLocalPort) + "/"; }

std::wstring environment(const wchar_t* name) {
    DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
    if (n == 0) return {};
    std::wstring value(n, L'\0');
    value.resize(GetEnvironmentVariableW(name, value.data(), n));
    return value;
}

}  // namespace

std::expected<void, std::string> runWebView() { return std::unexpected(std::string("WebView2 недоступен")); }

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

std::expected<std::vector<std::string>, std::string> edgeCmd() {
    auto edge = edgePath();
    if (edge.empty()) return std::unexpected(std::string("Microsoft Edge не найден"));
    return std::vector<std::string>{
        platform::toUtf8(edge.native()),
        "--app=" + interfaceURL(),
        "--user-data-dir=" + platform::toUtf8((platform::dataDir() / "window").native()),
        "--window-size=430,880",
        "--no-first-run",
        "--no-default-browser-check",
        "--disable-features=Translate,msEdgeSidebarV2",
        "--disable-sync",
    };
}

// The browser and the link handler are the user's programs: started normally and
// not tied to this program, so they stay open when it ends.
namespace {
platform::SpawnOptions userProgram(bool hidden) {
    platform::SpawnOptions o;
    o.hidden = hidden;
    o.tieToProgram = false;
    return o;
}
}  // namespace

std::expected<void, std::string> runWindow() {
    auto shown = runWebView();
    if (shown) return {};
    log("webview2:", shown.error());
    auto cmd = edgeCmd();
    if (!cmd) return std::unexpected(cmd.error());
    auto edge = platform::spawn(*cmd, userProgram(false));
    if (!edge) return std::unexpected(edge.error());
    int status = (*edge)->wait();
    if (status != 0) return std::unexpected("exit status " + std::to_string(status));
    return {};
}

void openWindow() {
    auto cmd = edgeCmd();
    if (!cmd) {
        openURL(interfaceURL());
        return;
    }
    (void)platform::spawn(*cmd, userProgram(false));
}

void openURL(const std::string& address) {
    // rundll32 from the system folder by its full path: a program of the same name
    // in the working folder or early on PATH must not be run instead.
    wchar_t system[MAX_PATH];
    UINT n = GetSystemDirectoryW(system, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return;
    auto rundll32 = std::filesystem::path(system) / L"rundll32.exe";
    (void)platform::spawn({platform::toUtf8(rundll32.native()), "url.dll,FileProtocolHandler", address},
                          userProgram(true));
}

// No notification-area icon is added on this side yet.
void trayRemove() {}

}  // namespace velkora
