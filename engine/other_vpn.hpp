#pragma once
// Finds another VPN that is switched on, so a connect can ask the user to turn it off.
#include <array>
#include <string>
#include <string_view>

namespace velkora {

inline constexpr std::array<std::string_view, 15> kVPNKeywords = {
    "wintun", "wireguard", "tap-windows", "openvpn",  "vpn",        "hiddify",  "sing-box",        "outline",
    "clash",  "v2ray",     "amnezia",     "protonvpn", "nordlynx", "windscribe", "cloudflare warp"};

// listing: lines of "name|description" of the adapters that are up. Returns the name of the
// first line that holds a keyword (any letter case), or empty.
std::string vpnAdapterIn(std::string_view listing);

// The adapters that are up, one "name|description" line each; empty when they cannot be
// listed. One implementation per OS (other_vpn_linux.cpp, other_vpn_win.cpp).
std::string upAdapterLines();

// The name of the first adapter that looks like another VPN, or empty. Never fails.
std::string otherVPN();

}  // namespace velkora
