#pragma once
// Per-user system proxy: switch to the engine, and put the user's settings back.
// The user's previous settings are saved in "proxy-before.txt" in the data folder
// before anything changes; the file's presence means the proxy is ours.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "desktop/proxy_store.hpp"

namespace velkora {

// Sends loopback, private IPv4 ranges and plain host names around the proxy. WinINet's "*"
// matches any text, so 172.16.0.0/12 is written out one second number at a time: "172.2*"
// would also send the public 172.2.x.x and 172.200-255.x.x around the VPN.
inline constexpr std::string_view kProxyBypass =
    "localhost;127.*;10.*;172.16.*;172.17.*;172.18.*;172.19.*;172.20.*;172.21.*;172.22.*;172.23.*;172.24.*;"
    "172.25.*;172.26.*;172.27.*;172.28.*;172.29.*;172.30.*;172.31.*;192.168.*;<local>";
// The same destinations as GNOME's resolvers read them: address ranges, names and
// "*.local"; "<local>" (plain names) is understood by browsers and libproxy. The
// store adds the machine's own name, the one plain name GIO can be told.
inline constexpr std::string_view kGnomeProxyBypass =
    "localhost;127.0.0.0/8;::1;10.0.0.0/8;172.16.0.0/12;192.168.0.0/16;*.local;<local>";
inline constexpr std::string_view kSavedProxyFile = "proxy-before.txt";
// Beside the record: the user's whole set-up as the store keeps it, so a restore
// puts back exactly what was there (automatic configuration, every protocol).
inline constexpr std::string_view kSavedSetupFile = "proxy-before.json";
// How long a restore waits for a switch in progress before it leaves the record
// for a later restore.
inline constexpr std::chrono::milliseconds kSwitchWait{1000};

// Points the system proxy at the address. Refuses (and changes nothing) when the
// previous settings cannot be saved, so they can always be put back.
std::expected<void, std::string> setProxy(std::string_view address);
// Puts the saved proxy settings back if a record of them exists; safe any time.
// Switches and restores never overlap: a restore waits for a switch in progress.
void restoreProxy();
// At start-up, before anything is served: the same as restoreProxy, and the log says
// when a record left by a run that did not clean up was found and what came of it.
void restoreProxyAfterCrash();
// For a way out of the program: waits for a switch in progress, puts the user's
// settings back, and refuses every later switch.
void restoreProxyForExit();

// The same over a given store and data folder (the forms above use the system's).
std::expected<void, std::string> setProxy(ProxyStore& store, const std::filesystem::path& dataDir,
                                          std::string_view address);
void restoreProxy(ProxyStore& store, const std::filesystem::path& dataDir);
void restoreProxyAfterCrash(ProxyStore& store, const std::filesystem::path& dataDir);
void restoreProxyForExit(ProxyStore& store, const std::filesystem::path& dataDir);

// What a saved-settings file says, read leniently: anything but "1" is off, missing
// lines are empty, and a saved address of our own engine (127.0.0.1:1080...) is dropped.
struct SavedProxy {
    std::uint32_t enable = 0;
    std::string server;
    std::string override;
    bool leftover = false;  // the saved address was our own engine's and was dropped
};
SavedProxy parseSavedProxy(std::string_view text);

}  // namespace velkora
