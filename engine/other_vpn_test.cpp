/*
 * Feeds fixed listings to vpnAdapterIn, so the keyword match is checked without asking the OS for
 * its adapters.
 */
#include "engine/other_vpn.hpp"

#include <gtest/gtest.h>

namespace velkora {
namespace {

// A keyword in the description is enough, but the name comes back, trimmed and cut at the first
// bar: "first|second|hiddify" gives "first". Line order decides, not keyword order, so "wintun0"
// wins over "vpn1". "Cloudflare|tunnel" finds nothing, as the keyword is "cloudflare warp".
TEST(OtherVPN, FirstAdapterWithAKeywordInNameOrDescription) {
    const struct {
        const char* listing;
        const char* name;
    } cases[] = {
        {"wg0|WireGuard Tunnel\n", "wg0"},
        {"Ethernet|Intel(R) Ethernet Connection\r\nCorp VPN|Plain adapter\r\n", "Corp VPN"},
        {"Ethernet 2|OpenVPN Data Channel Offload\r\n", "Ethernet 2"},
        {"  Local|TAP-Windows Adapter V9  \n", "Local"},
        {"a|Realtek\nwintun0|Wintun Userspace Tunnel\nvpn1|x\n", "wintun0"},
        {"Cloudflare WARP|Cloudflare WARP Interface Tunnel", "Cloudflare WARP"},
        {"Cloudflare|tunnel", ""},
        {"NordLynx|NordLynx Tunnel", "NordLynx"},
        {"ProtonVPN|x", "ProtonVPN"},
        {"Подключение VPN|WAN Miniport", "Подключение VPN"},
        {"OnlyANameVPN", "OnlyANameVPN"},
        {"first|second|hiddify", "first"},
        {"\n\n   \r\nEthernet|Realtek PCIe GbE\nWi-Fi|Intel Wireless\n", ""},
        {"", ""},
        {"sing-box|x\nclash|y", "sing-box"},
        {"eth0|outline", "eth0"},
        {"x|AmneziaWG Tunnel", "x"},
        {"x|v2rayN tun", "x"},
        {"x|windscribe", "x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.listing);
        EXPECT_EQ(vpnAdapterIn(c.listing), c.name);
    }
}

}  // namespace
}  // namespace velkora
