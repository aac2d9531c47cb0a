// The keyword match over the adapter list; the list itself comes from the OS file.
#include "engine/other_vpn.hpp"

#include <algorithm>

namespace velkora {

namespace {
std::string_view trimmed(std::string_view s) {
    auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}
}  // namespace

std::string vpnAdapterIn(std::string_view listing) {
    while (!listing.empty()) {
        std::size_t end = listing.find('\n');
        std::string_view line = trimmed(listing.substr(0, end));
        listing = end == std::string_view::npos ? std::string_view{} : listing.substr(end + 1);
        if (line.empty()) continue;
        std::string lower(line);
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : char(c); });
        for (std::string_view word : kVPNKeywords)
            if (lower.find(word) != std::string::npos) return std::string(line.substr(0, line.find('|')));
    }
    return {};
}

std::string otherVPN() { return vpnAdapterIn(upAdapterLines()); }

}  // namespace velkora
