// The keyword match over the adapter list; the list itself comes from the OS file.
#include "engine/other_vpn.hpp"

#include "platform/text.hpp"

namespace velkora {

std::string vpnAdapterIn(std::string_view listing) {
    while (!listing.empty()) {
        std::size_t end = listing.find('\n');
        std::string_view line = text::trim(listing.substr(0, end));
        listing = end == std::string_view::npos ? std::string_view{} : listing.substr(end + 1);
        if (line.empty()) continue;
        std::string lower = text::asciiLower(line);
        for (std::string_view word : kVPNKeywords)
            if (lower.find(word) != std::string::npos) return std::string(line.substr(0, line.find('|')));
    }
    return {};
}

std::string otherVPN() { return vpnAdapterIn(upAdapterLines()); }

}  // namespace velkora
