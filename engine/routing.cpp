// Routing preferences, their rules, and what each routing mode adds to the configuration.
#include "engine/routing.hpp"

#include "embedded/ru_cidrs.hpp"
#include "platform/text.hpp"
#include "velkora/build_settings.hpp"

namespace velkora {

using nlohmann::json;

namespace {

// The strings of a JSON array; other element types and non-arrays read as nothing
// (the filter would drop them anyway).
std::vector<std::string> stringsOf(const json& value) {
    std::vector<std::string> out;
    if (!value.is_array()) return out;
    for (const auto& e : value)
        if (e.is_string()) out.push_back(e.get_ref<const std::string&>());
    return out;
}

// An absent member or one that is no object gives nullopt, while {} gives a set with two empty
// lists; rulesFor makes no rules from either.
std::optional<routeSet> routeSetOf(const json& doc, const char* key) {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_object()) return std::nullopt;
    routeSet set;
    if (auto d = it->find("domain"); d != it->end()) set.Domain = stringsOf(*d);
    if (auto ip = it->find("ip"); ip != it->end()) set.IP = stringsOf(*ip);
    return set;
}

}  // namespace

// A member the rule already has under the same name is overwritten by the target's.
json withTarget(json rule, const json& target) {
    for (const auto& [key, value] : target.items()) rule[key] = value;
    return rule;
}

routingPref decodeRoutingPref(std::string_view text) {
    routingPref pref;
    // With exceptions off, malformed text gives a discarded value instead of a throw; that is no
    // object, so the next check returns the empty preference.
    json doc = json::parse(text, nullptr, false);
    if (!doc.is_object()) return pref;
    if (auto mode = doc.find("mode"); mode != doc.end() && mode->is_string()) pref.Mode = mode->get<std::string>();
    pref.Direct = routeSetOf(doc, "direct");
    pref.Proxy = routeSetOf(doc, "proxy");
    return pref;
}

std::vector<std::string> filterEntries(const std::vector<std::string>& entries, std::size_t limit) {
    std::vector<std::string> kept;
    for (const auto& entry : entries) {
        if (kept.size() >= limit) break;
        // Trimming comes before the length test, so padding does not count towards the 119 bytes.
        std::string_view e = text::trim(entry, text::Space::unicode);
        if (e.empty() || e.size() > kMaxEntryBytes) continue;
        if (e.find_first_of(" \t\n\"") != std::string_view::npos) continue;
        kept.emplace_back(e);
    }
    return kept;
}

json rulesFor(const std::optional<routeSet>& set, const json& target) {
    json rules = json::array();
    if (!set) return rules;
    // Domains and addresses get separate rules because the engine wants every condition inside one
    // rule to match; joined, they would catch only traffic meeting both.
    if (auto domains = filterEntries(set->Domain, kMaxDomainEntries); !domains.empty())
        rules.push_back(withTarget({{"domain", std::move(domains)}}, target));
    if (auto ips = filterEntries(set->IP, kMaxAddressEntries); !ips.empty())
        rules.push_back(withTarget({{"ip", std::move(ips)}}, target));
    return rules;
}

void forEachRuCIDR(const std::function<void(std::string_view)>& fn) {
    std::string_view text = embedded::ru_cidrs();
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        // Without a line feed, end is npos and substr takes the rest, so an unterminated last line
        // is still delivered.
        std::string_view line = text::trim(text.substr(0, end), text::Space::unicode);
        if (!line.empty()) fn(line);
        // Leave before the step below: npos + 1 wraps to 0, so nothing would be removed and the
        // last line would repeat forever.
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
}

std::vector<std::string> ruCIDRs() {
    std::vector<std::string> out;
    // Only a capacity estimate: 14000 bytes of text reserve 1000 slots, and a poor guess costs a
    // reallocation or spare memory, not entries.
    out.reserve(embedded::ru_cidrs().size() / 14);
    forEachRuCIDR([&](std::string_view range) { out.emplace_back(range); });
    return out;
}

ModeOutcome applyMode(const routingPref& pref, const json& proxyTarget, json& rules, bool leaveOutNationalList) {
    ModeOutcome outcome;
    outcome.finalTarget = proxyTarget;
    const json direct = {{"outboundTag", "direct"}};
    auto append = [&](json more) {
        for (auto& rule : more) rules.push_back(std::move(rule));
    };
    // Here pref.Direct is not used: whatever the proxy rules do not match falls to the catch-all,
    // which goes direct.
    if (pref.Mode == "sites") {
        append(rulesFor(pref.Proxy, proxyTarget));
        outcome.finalTarget = direct;
    } else if (pref.Mode == "smart") {
        // The secure DNS server's own address must go through the VPN.
        rules.push_back(withTarget({{"ip", json::array({"1.1.1.1/32"})}}, proxyTarget));
        // The engine takes the first rule that matches, so an entry in both lists goes through the
        // VPN, and both lists win over the national one appended after them.
        append(rulesFor(pref.Proxy, proxyTarget));
        append(rulesFor(pref.Direct, direct));
        // The index is taken before the push, so with 3 rules already present it is 3; inserting
        // or removing rules ahead of it later would make it point at the wrong rule.
        json national = json::array();
        if (leaveOutNationalList)
            outcome.nationalRule = rules.size();
        else
            for (auto& cidr : ruCIDRs()) national.push_back(std::move(cidr));
        rules.push_back(withTarget({{"ip", std::move(national)}}, direct));
        // When no rule matches the name itself, the engine resolves it and tries the rules again
        // with the addresses, which lets the national ranges apply to named sites.
        outcome.domainStrategy = "IPIfNonMatch";
        outcome.dns = {{"queryStrategy", "UseIPv4"}, {"servers", json::array({std::string(settings::dohUrl), "localhost"})}};
        // A catch-all by inbound matches before the engine resolves a name, so the national
        // list would never apply to sites reached by name: match by address instead.
        outcome.catchAllByAddress = true;
    }
    return outcome;
}

}  // namespace velkora
