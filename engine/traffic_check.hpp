#pragma once
// Whether traffic really passes through the running engine: "ON" only says that the
// engine listens, not that its server answers.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velkora {

// One check may take this long; a server that drops packets would otherwise hold it for ever.
inline constexpr std::chrono::milliseconds kTrafficCheckLimit{5'000};
// Checks are this far apart while the home screen shows the state.
inline constexpr std::chrono::milliseconds kTrafficCheckPeriod{30'000};

// The probe URL taken apart; only "http" and "https" with a host are accepted.
struct CheckTarget {
    bool tls = false;
    std::string host;  // without IPv6 brackets
    std::string port;  // always set
    std::string path;  // from the first "/" on, "/" when the URL has none
};
std::expected<CheckTarget, std::string> checkTarget(std::string_view url);

// One GET of `url` through the engine's HTTP inbound on 127.0.0.1:proxyPort. Any reply
// of the far end counts, except the 5xx a proxy gives when it reaches nothing; an https
// URL's certificate is checked with the system's roots. Gives up after `limit`, and soon
// after `cancel` is set. The error says why, for the log.
std::expected<void, std::string> checkTraffic(std::string_view url, std::uint16_t proxyPort,
                                              std::chrono::milliseconds limit, const std::atomic<bool>& cancel);

// The period the program uses: kTrafficCheckPeriod, or a shorter one of at least a
// second from VELKORA_TRAFFIC_CHECK_MS (for tests, which cannot wait half a minute).
std::chrono::milliseconds trafficCheckPeriod(const char* setting);

// When checks are due. The first comes right after "ON"; later ones come a period after
// the one before while the page keeps reading the state from its home screen, and at once
// when it comes back to it after a pause. Pure: the caller passes the time.
class CheckSchedule {
public:
    using Clock = std::chrono::steady_clock;
    // A page that shows the home screen reads the state every second; a longer silence
    // means it went elsewhere (another screen, or hidden).
    static constexpr std::chrono::milliseconds kWatchGap{3'000};

    explicit CheckSchedule(std::chrono::milliseconds period) : period_(period) {}
    void connected();                   // "ON": a check is due at once
    void disconnected();                // nothing is due until the next "ON"
    void watched(Clock::time_point now);  // the home screen has read the state
    void started(Clock::time_point now);  // a check begins
    // When the next check is due (possibly already past), or nullopt while none is.
    std::optional<Clock::time_point> due(Clock::time_point now) const;

private:
    std::chrono::milliseconds period_;
    bool on_ = false;
    bool now_ = false;  // due at once
    std::optional<Clock::time_point> lastCheck_, lastWatch_;
};

}  // namespace velkora
