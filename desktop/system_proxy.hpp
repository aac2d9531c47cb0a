#pragma once
// Per-user system proxy: switch to the engine, and put the user's settings back.
// The user's previous settings are saved in "proxy-before.txt" in the data folder
// before anything changes; the file's presence means the proxy is ours.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "desktop/proxy_store.hpp"

namespace velkora {

// Sends loopback, private IPv4 ranges and plain host names around the proxy.
inline constexpr std::string_view kProxyBypass =
    "localhost;127.*;10.*;172.16.*;172.17.*;172.18.*;172.19.*;172.2*;172.30.*;172.31.*;192.168.*;<local>";
inline constexpr std::string_view kSavedProxyFile = "proxy-before.txt";

// Points the system proxy at the address. Refuses (and changes nothing) when the
// previous settings cannot be saved, so they can always be put back.
std::expected<void, std::string> setProxy(std::string_view address);
// Puts the saved proxy settings back if a record of them exists; safe any time.
void restoreProxy();
// Tells running programs that the proxy settings changed.
void refreshInet();

// The same over a given store and data folder (the forms above use the system's).
std::expected<void, std::string> setProxy(ProxyStore& store, const std::filesystem::path& dataDir,
                                          std::string_view address);
void restoreProxy(ProxyStore& store, const std::filesystem::path& dataDir);

// What a saved-settings file says, read leniently: anything but "1" is off, missing
// lines are empty, and a saved address of our own engine (127.0.0.1:1080...) is dropped.
struct SavedProxy {
    std::uint32_t enable = 0;
    std::string server;
    std::string override;
};
SavedProxy parseSavedProxy(std::string_view text);

}  // namespace velkora
