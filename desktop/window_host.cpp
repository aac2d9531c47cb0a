#include "desktop/window_host.hpp"

#include <mutex>

namespace velkora {
namespace {
std::mutex g_hookMu;
std::function<void()> g_showHook;
}  // namespace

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
