#pragma once
// Where the program serves its interface: every layer names it, none owns it.
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace velkora {

// The fixed port of the local server, which is also the single-instance lock.
inline constexpr int kLocalPort = 47321;

inline std::string interfaceURL() { return "http://127.0.0.1:" + std::to_string(kLocalPort) + "/"; }

// One-use tickets: what a window or a browser is opened with instead of the run's
// key, which would otherwise stand on a command line that every user of the machine
// can read, and in the browser's history. A ticket is good for one exchange
// (for the key's cookie) within a minute of being made; whoever reads it later
// holds nothing.
class LaunchTickets {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr std::chrono::seconds kLifetime{60};
    // Made faster than they are used only by a flood of second starts: the oldest give way.
    static constexpr std::size_t kOutstanding = 16;
    static constexpr std::size_t kBytes = 16;  // 128 bits from the system's random source

    explicit LaunchTickets(Clock now = &std::chrono::steady_clock::now);
    // A fresh ticket, 32 hexadecimal digits.
    std::expected<std::string, std::string> issue();
    // True once for a ticket issued here less than kLifetime ago; it is spent by that.
    bool redeem(std::string_view ticket);
    // Whether the ticket may still be redeemed (issued here, not spent, not expired).
    bool outstanding(std::string_view ticket);

private:
    struct Issued {
        std::string ticket;
        std::chrono::steady_clock::time_point at;
    };
    void dropExpired(std::chrono::steady_clock::time_point now);

    Clock now_;
    std::mutex mu_;
    std::vector<Issued> issued_;
};

// The process's own tickets: the ones its local server takes.
LaunchTickets& launchTickets();

// The interface's address with `ticket` ("?ticket=").
std::string ticketURL(std::string_view ticket);
// The interface's address with a fresh ticket of launchTickets(); the bare address
// (which shows the note to open the program) if none could be made. Each call
// makes another ticket: one per window or browser opened.
std::string launchURL();

}  // namespace velkora
