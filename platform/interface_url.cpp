#include "platform/interface_url.hpp"

#include <algorithm>

#include "platform/secret.hpp"

namespace velkora {

LaunchTickets::LaunchTickets(Clock now) : now_(std::move(now)) {}

void LaunchTickets::dropExpired(std::chrono::steady_clock::time_point now) {
    std::erase_if(issued_, [&](const Issued& i) { return now - i.at >= kLifetime; });
}

std::expected<std::string, std::string> LaunchTickets::issue() {
    auto bytes = platform::randomBytes(kBytes);
    if (!bytes) return std::unexpected(bytes.error());
    auto ticket = platform::hexOf(*bytes);
    std::lock_guard lock(mu_);
    const auto now = now_();
    dropExpired(now);
    if (issued_.size() >= kOutstanding) issued_.erase(issued_.begin());
    issued_.push_back({ticket, now});
    return ticket;
}

bool LaunchTickets::redeem(std::string_view ticket) {
    if (ticket.size() != kBytes * 2) return false;
    std::lock_guard lock(mu_);
    dropExpired(now_());
    // Every outstanding ticket compared in full: how far a guess matched tells nothing.
    auto found = issued_.end();
    for (auto it = issued_.begin(); it != issued_.end(); ++it)
        if (platform::sameSecret(it->ticket, ticket)) found = it;
    if (found == issued_.end()) return false;
    issued_.erase(found);
    return true;
}

bool LaunchTickets::outstanding(std::string_view ticket) {
    std::lock_guard lock(mu_);
    dropExpired(now_());
    return std::any_of(issued_.begin(), issued_.end(), [&](const Issued& i) { return i.ticket == ticket; });
}

LaunchTickets& launchTickets() {
    static LaunchTickets tickets;
    return tickets;
}

std::string ticketURL(std::string_view ticket) { return interfaceURL() + "?ticket=" + std::string(ticket); }

std::string launchURL() {
    auto ticket = launchTickets().issue();
    return ticket ? ticketURL(*ticket) : interfaceURL();
}

}  // namespace velkora
