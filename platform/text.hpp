#pragma once
// Small text readers shared by every layer: white space trimmed, ASCII case folded,
// "host:port" split. None of them looks at the locale.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velkora::text {

// What counts as white space at the ends of a text; each format says its own.
enum class Space {
    tabs,     // space and tab (HTTP's optional white space)
    lines,    // space, tab, CR and LF
    ascii,    // space, tab, LF, VT, FF and CR
    unicode,  // the ASCII ones and every Unicode White_Space character, in UTF-8
};

// The text without the white space at both of its ends.
std::string_view trim(std::string_view s, Space space = Space::ascii);

// 'A'..'Z' to 'a'..'z'; every other byte as it is.
constexpr char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string asciiLower(std::string_view s);

// "host", "host:port", "[v6]" or "[v6]:port", split at the port's colon. The host
// keeps its brackets (see unbracketed); the port is the text after the colon as
// written, empty when there is none. Without brackets the last colon splits, so a
// bare IPv6 address reads as host and port: callers that take those say so.
struct HostPort {
    std::string_view host;
    std::string_view port;
    bool hasPort = false;  // a colon stood there, even before an empty port
};
// Fails only on brackets that do not close, or on something other than ":port" after them.
std::expected<HostPort, std::string> splitHostPort(std::string_view text);

// "[::1]" → "::1"; any other host as it is.
std::string_view unbracketed(std::string_view host);

// A port number: 1 to 5 decimal digits, at most 65535; nothing else.
std::optional<std::uint16_t> portNumber(std::string_view digits);

}  // namespace velkora::text
