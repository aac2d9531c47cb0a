/*
 * Holds the parts of the traffic check that touch no network: it splits the probe URL for both
 * platform checks, reads the period setting and decides when a check is due. The check loop asks
 * due for a time, waits for it, then calls started before it runs the check. A connection or a
 * return to the home screen sets now_, which outranks the period until started clears it. The
 * schedule has no lock of its own; VPN calls it with its mutex held.
 */
#include "engine/traffic_check.hpp"

#include <charconv>

namespace velkora {

std::expected<CheckTarget, std::string> checkTarget(std::string_view url) {
    CheckTarget t;
    if (url.starts_with("https://")) {
        t.tls = true;
        url.remove_prefix(8);
    } else if (url.starts_with("http://")) {
        url.remove_prefix(7);
    } else {
        return std::unexpected("probe URL is neither http nor https");
    }
    auto pathAt = url.find_first_of("/?#");
    auto authority = url.substr(0, pathAt);
    if (pathAt == std::string_view::npos) t.path = "/";
    else t.path = url[pathAt] == '/' ? std::string(url.substr(pathAt)) : "/" + std::string(url.substr(pathAt));
    // A fragment is never sent: "/generate_204?x=1#f" becomes "/generate_204?x=1".
    if (auto hash = t.path.find('#'); hash != std::string::npos) t.path.resize(hash);
    if (authority.find('@') != std::string_view::npos) return std::unexpected("probe URL carries credentials");
    std::string_view host = authority, port;
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return std::unexpected("probe URL has a broken address");
        host = authority.substr(1, close - 1);
        auto rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') return std::unexpected("probe URL has a broken address");
            port = rest.substr(1);
        }
    } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.empty()) return std::unexpected("probe URL names no host");
    t.host = std::string(host);
    // No port and a bare trailing colon both end here with the scheme's own port.
    if (port.empty()) {
        t.port = t.tls ? "443" : "80";
    } else {
        unsigned n = 0;
        auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
        // The end test refuses "8x", where parsing stops after the 8. The WinHTTP check converts
        // this text without testing it again, so the range must hold here.
        if (ec != std::errc() || end != port.data() + port.size() || n == 0 || n > 65535)
            return std::unexpected("probe URL has a bad port");
        t.port = std::string(port);
    }
    return t;
}

std::chrono::milliseconds trafficCheckPeriod(const char* setting) {
    if (!setting || !*setting) return kTrafficCheckPeriod;
    std::string_view s(setting);
    long long ms = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), ms);
    if (ec != std::errc() || end != s.data() + s.size()) return kTrafficCheckPeriod;
    // The setting can shorten the period but not lengthen it: "2000" gives 2 s, "60000" falls back
    // to 30 s.
    if (ms < 1000 || ms > kTrafficCheckPeriod.count()) return kTrafficCheckPeriod;
    return std::chrono::milliseconds(ms);
}

void CheckSchedule::connected() {
    on_ = true;
    now_ = true;
}

void CheckSchedule::disconnected() {
    on_ = false;
    now_ = false;
    lastCheck_.reset();
}

void CheckSchedule::watched(Clock::time_point now) {
    // Back on the home screen after a while: the user looks at the line now.
    if (lastWatch_ && now - *lastWatch_ > kWatchGap) now_ = true;
    // Stored after the comparison, which needs the previous look. The very first look has none and
    // so requests nothing.
    lastWatch_ = now;
}

void CheckSchedule::started(Clock::time_point now) {
    now_ = false;
    lastCheck_ = now;
}

std::optional<CheckSchedule::Clock::time_point> CheckSchedule::due(Clock::time_point now) const {
    if (!on_) return std::nullopt;
    if (now_ || !lastCheck_) return now;
    // Nobody is looking: the next look brings a check at once (see watched).
    if (!lastWatch_ || now - *lastWatch_ > kWatchGap) return std::nullopt;
    // May lie in the past; the check loop then starts at once.
    return *lastCheck_ + period_;
}

}  // namespace velkora
