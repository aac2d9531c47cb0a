/*
 * Stores the run's key under a mutex and joins it, unescaped, to the interface address, so it must
 * be URL-safe text.
 */
#include "platform/interface_url.hpp"

#include <mutex>

namespace velkora {
namespace {
std::mutex g_keyMu;
std::string g_key;
}  // namespace

void setLaunchKey(std::string key) {
    std::lock_guard lock(g_keyMu);
    g_key = std::move(key);
}

std::string launchURL() {
    std::lock_guard lock(g_keyMu);
    return g_key.empty() ? interfaceURL() : interfaceURL() + "?key=" + g_key;
}

}  // namespace velkora
