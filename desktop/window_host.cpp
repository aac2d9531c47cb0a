#include "desktop/window_host.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>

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
