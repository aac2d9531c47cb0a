// Builds "config.json" for the engine: the servers' outbounds, two local inbounds, the
// routing rules of the chosen mode, and a least-latency balancer for automatic choice.
#include "engine/config_builder.hpp"

#include <algorithm>

#include "embedded/ru_cidrs.hpp"
#include "engine/routing.hpp"
#include "engine/vpn.hpp"
#include "velkora/build_settings.hpp"

namespace velkora {

using nlohmann::json;

namespace {

// Outbounds are written back recursively; nothing a real server entry needs comes close.
constexpr int kMaxNesting = 128;

json sniffing() {
    return {{"destOverride", json::array({"http", "tls", "quic"})}, {"enabled", true}, {"routeOnly", true}};
}

json inbound(const char* tag, int port) {
    json in = {{"listen", "127.0.0.1"}, {"port", port}, {"protocol", tag}, {"sniffing", sniffing()}, {"tag", tag}};
    return in;
}

// The national list as the writer would lay out an array of its strings, one per line,
// for an "ip" member whose line is indented by `indent` spaces. Written as text: a tree of
// its 18k strings costs several times more to build and write on every connect.
std::string nationalListText(std::size_t indent) {
    // Appended piece by piece: g++ 12 at -O3 takes `"\n" + std::string(n, ' ')` for a copy
    // that may overlap itself (-Wrestrict), which it is not.
    std::string itemBreak(1, '\n');
    itemBreak.append(indent + 1, ' ');
    std::string list = "[";
    list.reserve(embedded::ru_cidrs().size() * 5 / 4);
    forEachRuCIDR([&](std::string_view range) {
        if (list.size() > 1) list += ',';
        list += itemBreak;
        bool plain = std::all_of(range.begin(), range.end(),
                                 [](char c) { return c > ' ' && c < 0x7f && c != '"' && c != '\\'; });
        if (plain) {
            list += '"';
            list += range;
            list += '"';
        } else {
            list += json(std::string(range)).dump(-1, ' ', false, json::error_handler_t::replace);
        }
    });
    if (list.size() > 1) {
        list += '\n';
        list.append(indent, ' ');
    }
    list += ']';
    return list;
}

std::string dumpConfig(const json& doc) { return doc.dump(1, ' ', false, json::error_handler_t::replace); }

}  // namespace

std::expected<std::string, std::string> buildConfig(std::string_view servers, std::string_view selected,
                                                    std::string_view routing) {
    routingPref pref;
    if (!routing.empty()) pref = decodeRoutingPref(routing);

    bool tooDeep = false;
    json list = json::parse(
        servers,
        [&](int depth, json::parse_event_t, json&) {
            if (depth > kMaxNesting) tooDeep = true;
            return true;
        },
        false);
    if (list.is_discarded() || tooDeep) return std::unexpected(std::string(kServerListDamaged));
    if (list.is_null()) return std::unexpected(std::string(kServerNotFound));
    if (!list.is_array()) return std::unexpected(std::string(kServerListDamaged));
    for (const auto& entry : list)
        if (!entry.is_object() && !entry.is_null()) return std::unexpected(std::string(kServerListDamaged));

    const bool automatic = selected == "auto";
    json outbounds = json::array();
    std::string lastTag;
    for (std::size_t i = 0; i < list.size(); ++i) {
        json& entry = list[i];
        if (!automatic) {
            std::string_view id;
            if (entry.is_object())
                if (auto it = entry.find("id"); it != entry.end() && it->is_string()) id = it->get_ref<const std::string&>();
            if (id != selected) continue;
        }
        if (!entry.is_object()) continue;
        auto out = entry.find("outbound");
        if (out == entry.end() || !out->is_object()) continue;
        lastTag = "p-" + std::to_string(i);
        (*out)["tag"] = lastTag;
        outbounds.push_back(std::move(*out));
    }
    if (outbounds.empty()) return std::unexpected(std::string(kServerNotFound));
    outbounds.push_back({{"protocol", "freedom"}, {"tag", "direct"}});
    outbounds.push_back({{"protocol", "blackhole"}, {"tag", "block"}});

    json doc;
    json socks = inbound("socks", kSocksPort);
    socks["settings"] = {{"auth", "noauth"}, {"udp", true}};
    doc["inbounds"] = json::array({std::move(socks), inbound("http", kHttpPort)});
    // Warnings only, and no access log: one line per connection would keep a record of
    // every address the user visits in a file that outlives the session.
    doc["log"] = {{"access", "none"}, {"loglevel", "warning"}};

    json rules = json::array();
    rules.push_back({{"ip", json::array({"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "127.0.0.0/8",
                                         "169.254.0.0/16", "100.64.0.0/10", "fc00::/7", "fe80::/10"})},
                     {"outboundTag", "direct"}});

    json routingObject;
    json proxyTarget = {{"outboundTag", lastTag}};
    if (automatic && outbounds.size() > 3) {
        const json& first = outbounds.front()["tag"];
        doc["observatory"] = {{"enableConcurrency", true},
                              {"probeInterval", "60s"},
                              {"probeUrl", std::string(settings::probeUrl)},
                              {"subjectSelector", json::array({"p-"})}};
        routingObject["balancers"] = json::array({{{"fallbackTag", first},
                                                   {"selector", json::array({"p-"})},
                                                   {"strategy", {{"type", "leastPing"}}},
                                                   {"tag", "auto"}}});
        proxyTarget = {{"balancerTag", "auto"}};
    }
    doc["outbounds"] = std::move(outbounds);

    ModeOutcome mode = applyMode(pref, proxyTarget, rules, true);
    if (mode.catchAllByAddress)
        rules.push_back(withTarget({{"ip", json::array({"0.0.0.0/0", "::/0"})}}, mode.finalTarget));
    else
        rules.push_back(withTarget({{"inboundTag", json::array({"socks", "http"})}}, mode.finalTarget));
    routingObject["domainStrategy"] = mode.domainStrategy;
    routingObject["rules"] = std::move(rules);
    doc["routing"] = std::move(routingObject);
    if (!mode.dns.is_null()) doc["dns"] = std::move(mode.dns);

    return writeConfig(std::move(doc), mode.nationalRule);
}

std::expected<std::string, std::string> writeConfig(json doc, std::optional<std::size_t> nationalRule) {
    std::string text = dumpConfig(doc);
    if (!nationalRule) return text;
    json* ip = nullptr;
    if (auto routing = doc.find("routing"); routing != doc.end() && routing->is_object())
        if (auto rules = routing->find("rules"); rules != routing->end() && rules->is_array() &&
                                                 *nationalRule < rules->size())
            if (json& rule = (*rules)[*nationalRule]; rule.is_object())
                if (auto it = rule.find("ip"); it != rule.end() && it->is_array() && it->empty()) ip = &*it;
    if (!ip) return std::unexpected(std::string(kNoPlaceForNationalList));
    // The list's place in the text: written once more with something else in that one
    // place, the two texts part exactly where the writer put the empty list.
    *ip = "";
    const std::string other = dumpConfig(doc);
    auto at = static_cast<std::size_t>(std::mismatch(text.begin(), text.end(), other.begin(), other.end()).first -
                                       text.begin());
    if (text.compare(at, 2, "[]") != 0) return std::unexpected(std::string(kNoPlaceForNationalList));
    std::size_t lineStart = text.rfind('\n', at);
    lineStart = lineStart == std::string::npos ? 0 : lineStart + 1;
    text.replace(at, 2, nationalListText(text.find_first_not_of(' ', lineStart) - lineStart));
    return text;
}

}  // namespace velkora
