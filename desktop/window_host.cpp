#include "desktop/window_host.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "desktop/web_view.hpp"
#include "platform/interface_url.hpp"
#include "platform/process.hpp"

namespace velkora {
namespace {
std::mutex g_hookMu;
std::function<void()> g_showHook;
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

std::vector<std::string> appModeCommand(const std::string& program, const std::string& profile) {
    return {
        program,
        "--app=" + launchURL(),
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
    auto cmd = edgeCmd();
    if (!cmd) return std::unexpected(cmd.error());
    auto browser = platform::spawn(*cmd, userProgram());
    if (!browser) return std::unexpected(browser.error());
    int status = (*browser)->wait();
    if (status != 0) return std::unexpected("exit status " + std::to_string(status));
    return {};
}

void openWindow() {
    auto cmd = edgeCmd();
    if (!cmd) {
        openURL(launchURL());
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

void setShowHook(std::function<void()> hook) {
    std::lock_guard lock(g_hookMu);
    g_showHook = std::move(hook);
}

bool callShowHook() {
    // Called outside the lock: the hook only hands work to the window thread.
    auto hook = current(g_showHook);
    if (!hook) return false;
    hook();
    return true;
}

}  // namespace velkora
