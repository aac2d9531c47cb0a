#pragma once
// Message heads written straight into one string, to go out in one write with the
// first piece of the body. Building a header map and running a serializer over it
// cost more per request than everything else the server does in user space.
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

namespace velkora::http {

// "Name: value\r\n". A name or value with a line break or NUL would split the
// head; such a header is left out rather than sent.
inline bool breaksLine(std::string_view s) {
    for (char c : s)
        if (c == '\r' || c == '\n' || c == '\0') return true;
    return false;
}

inline void appendHeader(std::string& out, std::string_view name, std::string_view value) {
    if (breaksLine(name) || breaksLine(value)) return;
    out.append(name).append(": ").append(value).append("\r\n");
}

inline void appendNumber(std::string& out, std::uint64_t n, int base = 10) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, n, base).ptr;
    out.append(digits, end);
}

inline void appendContentLength(std::string& out, std::uint64_t length) {
    out.append("Content-Length: ");
    appendNumber(out, length);
    out.append("\r\n");
}

}  // namespace velkora::http
