/*
 * Turns raw facts about the computer into the text that is reported, without reading the registry
 * or files itself, so the same mapping works on each platform. Callers fetch the source text and
 * pass it in; the functions share no state and can run in any order. Missing or unusable input
 * gives a fallback name or identifier instead of an error.
 */
#include "desktop/device_facts.hpp"

#include <charconv>
#include <cstdint>

#include "platform/sha256.hpp"

namespace velkora {

std::string deviceIdFrom(std::string_view prefix, const std::optional<std::string>& machineId) {
    std::string unknown = std::string(prefix) + "-unknown-0000";
    if (!machineId || machineId->empty()) return unknown;
    auto digest = platform::sha256("velkora-dsk:" + *machineId);
    // A failed hash gives the same identifier as a missing machine id, so callers have no separate
    // error to handle.
    if (!digest) return unknown;
    return std::string(prefix) + "-" + platform::toHex(*digest).substr(0, 32);
}

std::string windowsVersionName(const std::optional<std::string>& currentBuild) {
    if (!currentBuild) return "Windows";
    std::string_view text = *currentBuild;
    if (text.empty()) return "Windows 10";
    auto start = text.find_first_not_of(" \t\r\n\v\f");
    if (start == std::string_view::npos) return "Windows 10";
    text.remove_prefix(start);
    std::int64_t build = 0;
    // from_chars does not skip white space, hence the trimming above. It stops at the first
    // character that is not a digit, so "22000abc" still gives 22000.
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), build);
    // A number too long for 64 bits is still a very high build.
    if (ec == std::errc::result_out_of_range) return text.front() == '-' ? "Windows 10" : "Windows 11";
    if (ec != std::errc()) build = 0;
    return build >= 22000 ? "Windows 11" : "Windows 10";
}

std::string linuxVersionName(std::string_view osRelease) {
    std::string name;
    while (!osRelease.empty()) {
        auto nl = osRelease.find('\n');
        auto line = osRelease.substr(0, nl);
        osRelease = nl == std::string_view::npos ? std::string_view() : osRelease.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.starts_with("PRETTY_NAME=")) continue;
        auto value = line.substr(12);
        // The last PRETTY_NAME line wins, as with a repeated shell assignment; if that one is
        // empty, the result is "Linux".
        name.clear();
        // Shell-style value: optionally quoted, with backslash escapes inside double quotes.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
            char quote = value.front();
            value = value.substr(1, value.size() - 2);
            for (std::size_t i = 0; i < value.size(); ++i) {
                if (quote == '"' && value[i] == '\\' && i + 1 < value.size()) ++i;
                name += value[i];
            }
        } else {
            name = std::string(value);
        }
    }
    return name.empty() ? "Linux" : name;
}

}  // namespace velkora
