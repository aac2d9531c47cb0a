#pragma once
// Routing preferences (what goes direct, what goes through the VPN) and the national list.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace velkora {

struct routeSet {
    std::vector<std::string> Domain;  // engine domain matchers, e.g. "domain:example.ru"
    std::vector<std::string> IP;      // CIDR ranges or single addresses
};

struct routingPref {
    std::string Mode;  // "sites", "smart", anything else means all traffic through the VPN
    std::optional<routeSet> Direct;
    std::optional<routeSet> Proxy;
};

inline constexpr std::size_t kMaxDomainEntries = 400;
inline constexpr std::size_t kMaxAddressEntries = 200;
inline constexpr std::size_t kMaxEntryBytes = 119;

// Best effort: whatever can be read is kept, the rest stays empty; never fails.
routingPref decodeRoutingPref(std::string_view text);

// Trims each entry; keeps those of 1..119 bytes without space, tab, line feed or
// double quote, up to `limit` of them.
std::vector<std::string> filterEntries(const std::vector<std::string>& entries, std::size_t limit);

// Zero, one ("domain") or two ("domain" then "ip") rules, each with the target's
// single member ({"outboundTag": ...} or {"balancerTag": "auto"}) copied in.
nlohmann::json rulesFor(const std::optional<routeSet>& set, const nlohmann::json& target);

// The rule with every member of the target ({"outboundTag": ...} or {"balancerTag": ...}) copied in.
nlohmann::json withTarget(nlohmann::json rule, const nlohmann::json& target);

// The built-in national address list, one range per entry, in file order.
std::vector<std::string> ruCIDRs();
// The same ranges handed to `fn` one by one, without copies.
void forEachRuCIDR(const std::function<void(std::string_view)>& fn);

// What the routing mode changes in the configuration besides the rules it appends.
struct ModeOutcome {
    nlohmann::json finalTarget;          // target of the catch-all rule
    std::string domainStrategy = "AsIs";
    nlohmann::json dns;                  // null: no "dns" member
    bool catchAllByAddress = false;      // catch-all matches all addresses instead of the inbounds
    std::optional<std::size_t> nationalRule;  // index in `rules` of the rule whose "ip" is still to be filled in
};

// The mode step: appends the mode's rules to `rules` (a JSON array). With
// `leaveOutNationalList`, the national list rule gets an empty "ip" list for the caller to
// fill in when writing (tens of thousands of entries are cheaper written as text).
ModeOutcome applyMode(const routingPref& pref, const nlohmann::json& proxyTarget, nlohmann::json& rules,
                      bool leaveOutNationalList = false);

}  // namespace velkora
