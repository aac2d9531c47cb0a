#include "desktop/window_host.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <utility>

#include "desktop/web_view.hpp"
#include "desktop/window_system.hpp"
#include "platform/data_dir.hpp"
#include "platform/interface_url.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"

namespace velkora {
namespace {
std::mutex g_hookMu;
std::function<void()> g_showHook;
std::string g_activationToken;  // for the next show only
std::function<void()> g_sessionEndHook;

std::function<void()> current(const std::function<void()>& hook) {
    std::lock_guard lock(g_hookMu);
    return hook;
}
}  // namespace

void setSessionEndHook(std::function<void()> hook) {
    std::lock_guard lock(g_hookMu);
    g_sessionEndHook = std::move(hook);
}

void endSession() {
    if (auto hook = current(g_sessionEndHook)) hook();
    std::fflush(nullptr);
    std::_Exit(0);
}

std::vector<std::string> appModeCommand(const std::string& program, const std::string& profile,
                                        const std::string& address) {
    return {
        program,
        "--app=" + address,
        "--user-data-dir=" + profile,
        "--window-size=430,880",
        "--no-first-run",
        "--no-default-browser-check",
        "--disable-features=Translate,msEdgeSidebarV2",
        "--disable-sync",
    };
}

namespace {
// The browser is the user's program: started normally and not tied to this one,
// so it stays open when the program ends.
platform::SpawnOptions userProgram() {
    platform::SpawnOptions o;
    o.hidden = false;
    return o;
}
}  // namespace

std::expected<void, std::string> runAppModeWindow() {
    auto cmd = edgeCmd(launchURL());
    if (!cmd) return std::unexpected(cmd.error());
    auto browser = platform::spawn(*cmd, userProgram());
    if (!browser) return std::unexpected(browser.error());
    int status = (*browser)->wait();
    if (status != 0) return std::unexpected("exit status " + std::to_string(status));
    return {};
}

void openWindow(const std::string& address) {
    auto cmd = edgeCmd(address);
    if (!cmd) {
        openURL(address);
        return;
    }
    (void)platform::spawn(*cmd, userProgram());  // not waited for; a failure to start changes nothing
}

bool sameOrigin(std::string_view url, std::string_view origin) {
    // The origin then the path's slash (or nothing): "http://127.0.0.1:47321@elsewhere/"
    // and "http://127.0.0.1:473210/" are other places.
    if (origin.empty() || !url.starts_with(origin)) return false;
    auto rest = url.substr(origin.size());
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

PageRoute routePage(std::string_view url, std::string_view ownOrigin, bool newWindow, bool followed) {
    if (ownOrigin.empty()) return PageRoute::load;
    if (!newWindow && sameOrigin(url, ownOrigin)) return PageRoute::load;
    // Nothing opens a second window inside the program, not even of our own pages.
    const bool web = url.starts_with("https://") || url.starts_with("http://");
    return web && (followed || newWindow) ? PageRoute::openOutside : PageRoute::drop;
}

bool shellSafeLink(std::string_view url) {
    std::string_view rest;
    for (std::string_view scheme : {"https://", "http://", "tg://"})
        if (url.starts_with(scheme)) rest = url.substr(scheme.size());
    // A place after the scheme, and nothing a reader could split or end early on.
    if (rest.empty() || rest.front() == '/') return false;
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7f || c == '"' || c == '\'' || c == '`') return false;
    return true;
}

void openOutside(const std::string& url) {
    if (url.starts_with("https://") || url.starts_with("http://")) openURL(url);
}

void setActivationToken(const std::string& token) {
    const bool usable = !token.empty() && token.size() <= 256 &&
                        std::all_of(token.begin(), token.end(), [](unsigned char c) { return c > 0x20 && c < 0x7f; });
    std::lock_guard lock(g_hookMu);
    g_activationToken = usable ? token : std::string();
}

std::string takeActivationToken() {
    std::lock_guard lock(g_hookMu);
    return std::exchange(g_activationToken, std::string());
}

void setShowHook(std::function<void()> hook) {
    std::lock_guard lock(g_hookMu);
    g_showHook = std::move(hook);
}

bool callShowHook(const std::string& activationToken) {
    // Called outside the lock: the hook only hands work to the window thread.
    auto hook = current(g_showHook);
    if (!hook) return false;
    setActivationToken(activationToken);
    hook();
    return true;
}

std::optional<int> resizeEdge(const std::string& argsJson) {
    auto args = nlohmann::json::parse(argsJson, nullptr, false);
    if (!args.is_array() || args.empty() || !args[0].is_number_integer()) return std::nullopt;
    auto code = args[0].get<long long>();
    if (code < 10 || code > 17) return std::nullopt;
    return static_cast<int>(code);
}

void signInAgainIfNeeded(WebView& view) {
    const std::string prefix = ticketURL("");
    const std::string at = view.address();
    if (!at.starts_with(prefix) || launchTickets().outstanding(std::string_view(at).substr(prefix.size()))) return;
    view.navigate(launchURL());
}

void bindWindowControls(WebView& view) {
    for (const char* name : {"velkoraResize", "velkoraDrag", "velkoraMin"}) {
        (void)view.bind(name, [&view, binding = std::string(name)](const std::string& args) {
            view.dispatch([&view, binding, args] { window_system::act(view, binding, args); });
        });
    }
}

std::expected<void, std::string> runWebView(bool hidden) {
    WebViewOptions options;
    std::error_code ec;
    options.dataFolder = std::filesystem::absolute(platform::dataDir() / "webview", ec);
    if (ec) options.dataFolder = platform::dataDir() / "webview";
    options.title = "VELKORA VPN";
    options.width = 410;
    options.height = 840;
    options.iconId = 1;
    options.debug = false;
    options.shown = !hidden;
    options.ownOrigin = interfaceOrigin();
    options.openOutside = openOutside;
    options.reopen = launchURL;
    auto created = WebView::create(options);
    if (!created) return std::unexpected(window_system::creationFailed(created.error()));
    std::unique_ptr<WebView> owned = std::move(*created);
    WebView& view = *owned;
    struct Destroy {
        WebView& view;
        ~Destroy() { view.destroy(); }
    } destroyOnExit{view};

    view.setMinSize(340, 560);
    window_system::attach(view);
    bindWindowControls(view);
    setShowHook(window_system::showHook(view));
    window_system::addTray(view);
    // Not dispatched: closing already happens on a later turn of the loop.
    (void)view.bind("velkoraClose", [&view](const std::string&) {
        logQuit("window close dialog");
        window_system::close(view);
    });
    (void)view.bind("velkoraHide", [&view](const std::string& args) {
        view.dispatch([&view, args] { window_system::act(view, "velkoraHide", args); });
    });

    // A ticket of its own, though it never leaves the process: the window's history
    // keeps no address that still opens anything.
    view.navigate(launchURL());
    view.run();
    trayRemove();
    return {};
}

}  // namespace velkora
