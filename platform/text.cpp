/*
 * Trims white space, folds ASCII case, and takes host and port texts apart. trim peels one
 * character at a time off each end, asking the two helpers how many bytes to drop. Splitting does
 * not judge the port; portNumber does that as a separate step. The views returned point into the
 * caller's text, which must outlive them.
 */
#include "platform/text.hpp"

#include <algorithm>

namespace velkora::text {
namespace {

// Byte length of the white-space character at the start of s, or 0.
std::size_t leadingSpace(std::string_view s, Space space) {
    if (s.empty()) return 0;
    // Reading past the end gives 0, which matches no byte tested below, so a cut-off character
    // counts as no white space.
    auto b = [&](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
    unsigned c = b(0);
    switch (space) {
    case Space::tabs:
        return c == ' ' || c == '\t';
    case Space::lines:
        return c == ' ' || c == '\t' || c == '\r' || c == '\n';
    case Space::ascii:
    case Space::unicode:
        break;
    }
    // The range from tab to CR also takes in LF, VT and FF.
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    if (space != Space::unicode) return 0;
    if (c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
    if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;
    if (c == 0xE2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
        return 3;
    if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;
    if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;
    return 0;
}

// The same at the end: the longest character (up to 3 bytes) that is white space.
std::size_t trailingSpace(std::string_view s, Space space) {
    const std::size_t longest = space == Space::unicode ? 3 : 1;
    // The match must fill all n bytes. For "x" followed by C2 A0, n = 1 sees A0 alone and gets 0,
    // then n = 2 sees the pair and gets 2.
    for (std::size_t n = 1; n <= longest && n <= s.size(); ++n)
        if (leadingSpace(s.substr(s.size() - n), space) == n) return n;
    return 0;
}

}  // namespace

std::string_view trim(std::string_view s, Space space) {
    while (std::size_t n = leadingSpace(s, space)) s.remove_prefix(n);
    while (std::size_t n = trailingSpace(s, space)) s.remove_suffix(n);
    return s;
}

std::string asciiLower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](char c) { return asciiLower(c); });
    return out;
}

std::expected<HostPort, std::string> splitHostPort(std::string_view text) {
    HostPort hp;
    if (text.starts_with('[')) {
        auto close = text.find(']');
        if (close == std::string_view::npos) return std::unexpected(std::string("unclosed ["));
        // The closing bracket stays in the host: "[::1]:80" gives "[::1]", leaving ":80" to check.
        hp.host = text.substr(0, close + 1);
        auto after = text.substr(close + 1);
        if (after.empty()) return hp;
        if (!after.starts_with(':')) return std::unexpected(std::string("junk after ]"));
        hp.port = after.substr(1);
        hp.hasPort = true;
        return hp;
    }
    auto colon = text.rfind(':');
    // Without a colon, rfind gives npos, and substr then takes the whole text.
    hp.host = text.substr(0, colon);
    if (colon != std::string_view::npos) {
        hp.port = text.substr(colon + 1);
        hp.hasPort = true;
    }
    return hp;
}

std::string_view unbracketed(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

std::optional<std::uint16_t> portNumber(std::string_view digits) {
    // Five digits reach 99999 at most, so the sum below cannot overflow, and the range check can
    // wait until the end.
    if (digits.empty() || digits.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

}  // namespace velkora::text
