#include "desktop/window_host.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/interface_url.hpp"

namespace velkora {
namespace {
std::mutex g_hookMu;
std::function<void()> g_showHook;
std::function<void()> g_sessionEndHook;
}  // namespace

void setSessionEndHook(std::function<void()> hook) {
    std::lock_guard lock(g_hookMu);
    g_sessionEndHook = std::move(hook);
}

void endSession() {
    std::function<void()> hook;
    {
        std::lock_guard lock(g_hookMu);
        hook = g_sessionEndHook;
    }
    if (hook) hook();
    std::fflush(nullptr);
    std::_Exit(0);
}

std::vector<std::string> appModeCommand(const std::string& program, const std::string& profile) {
    return {
        program,
        "--app=" + interfaceURL(),
        "--user-data-dir=" + profile,
        "--window-size=430,880",
        "--no-first-run",
        "--no-default-browser-check",
        "--disable-features=Translate,msEdgeSidebarV2",
        "--disable-sync",
    };
}

void setShowHook(std::function<void()> hook) {
    std::lock_guard lock(g_hookMu);
    g_showHook = std::move(hook);
}

bool callShowHook() {
    std::function<void()> hook;
    {
        std::lock_guard lock(g_hookMu);
        hook = g_showHook;
    }
    // Called outside the lock: the hook only hands work to the window thread.
    if (!hook) return false;
    hook();
    return true;
}

}  // namespace velkora
