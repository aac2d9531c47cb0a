/*
 * Builds configurations from small server lists and compares the result, mostly as parsed JSON,
 * and as raw text where digits, indentation or member order matter. build() turns the text into a
 * document, and tagsOf, catchAll and ruleShapes cut that document down to the part a case is
 * about. The tables trace each case, so a failure shows which entry it came from. Expected values
 * for the national list and for the probe and DNS addresses come from ruCIDRs() and settings, so
 * the tests follow changes in that data.
 */
#include "engine/config_builder.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/routing.hpp"
#include "velkora/build_settings.hpp"

namespace velkora {
namespace {

using nlohmann::json;

// The ASSERT macros need a function that returns void, so failures are recorded with EXPECT here
// and the caller goes on, with a null document when the build failed.
json build(std::string_view servers, std::string_view selected, std::string_view routing = "") {
    auto out = buildConfig(servers, selected, routing);
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error());
    if (!out) return json();
    // With exceptions off, text that is not JSON gives a discarded value; the object check below
    // then fails and prints the text.
    json doc = json::parse(*out, nullptr, false);
    EXPECT_TRUE(doc.is_object()) << *out;
    return doc;
}

std::vector<std::string> tagsOf(const json& doc) {
    std::vector<std::string> tags;
    for (const auto& o : doc["outbounds"]) tags.push_back(o["tag"].get<std::string>());
    return tags;
}

// In smart mode the last rule is the one matching all IPv4 and IPv6 addresses; in the other modes
// it matches on the two inbound tags.
json catchAll(const json& doc) { return doc["routing"]["rules"].back(); }

struct SelectionCase {
    const char* name;
    const char* servers;
    const char* selected;
    std::vector<std::string> tags;  // server outbound tags, before "direct" and "block"
    // Expected only for "auto" with two or more usable servers. Several servers matched by one id
    // get no balancer.
    bool balancer;
};

// A tag is "p-" plus the zero-based position in the list as sent, so null entries and entries
// without a usable outbound still use up a number: [null, a, null, b] gives p-1 and p-3. Ids match
// by exact case, and a missing or non-text id counts as empty, so an empty selection takes
// positions 0, 1, 2 and 4 and leaves out "x" at 3.
TEST(BuildConfig, SelectsServersAndTagsThemByListPosition) {
    const SelectionCase cases[] = {
        {"auto, one usable server", R"([{"id":"a","outbound":{"protocol":"vless"}}])", "auto", {"p-0"}, false},
        {"auto, first has no outbound", R"([{"id":"A"},{"id":"B","outbound":{}},{"id":"C","outbound":{}}])", "auto",
         {"p-1", "p-2"}, true},
        {"id of the third entry", R"([{"id":"a","outbound":{}},{"id":"b","outbound":{}},{"id":"c","outbound":{}}])", "c",
         {"p-2"}, false},
        {"same id twice", R"([{"id":"x","outbound":{"n":1}},{"id":"y","outbound":{}},{"id":"x","outbound":{"n":2}}])",
         "x", {"p-0", "p-2"}, false},
        {"Auto is an id", R"([{"id":"Auto","outbound":{}},{"id":"b","outbound":{}}])", "Auto", {"p-0"}, false},
        {"empty selected matches missing, non-text and empty ids",
         R"([{"outbound":{}},{"id":5,"outbound":{}},{"id":"","outbound":{}},{"id":"x","outbound":{}},{"id":null,"outbound":{}}])",
         "", {"p-0", "p-1", "p-2", "p-4"}, false},
        {"null entries count for positions", R"([null,{"id":"a","outbound":{}},null,{"id":"b","outbound":{}}])", "auto",
         {"p-1", "p-3"}, true},
        {"outbound that is not an object is skipped",
         R"([{"id":"a","outbound":"vless://x"},{"id":"b","outbound":[1]},{"id":"c","outbound":{}}])", "auto", {"p-2"},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json doc = build(c.servers, c.selected);
        auto expected = c.tags;
        expected.push_back("direct");
        expected.push_back("block");
        EXPECT_EQ(tagsOf(doc), expected);
        EXPECT_EQ(doc.contains("observatory"), c.balancer);
        EXPECT_EQ(doc["routing"].contains("balancers"), c.balancer);
        // Without a balancer the last matching server gets the traffic: "x" at positions 0 and 2
        // must give outboundTag "p-2", not "p-0".
        json target = c.balancer ? json{{"balancerTag", "auto"}} : json{{"outboundTag", c.tags.back()}};
        json rule = {{"inboundTag", {"socks", "http"}}};
        rule.update(target);
        // The whole rule is compared, so a rule carrying both a balancer and an outbound target
        // fails too.
        EXPECT_EQ(catchAll(doc), rule);
        if (c.balancer) {
            // The fallback is the first usable server, not the first entry: "p-1" when entry 0 has
            // no outbound.
            EXPECT_EQ(doc["routing"]["balancers"][0]["fallbackTag"], c.tags.front());
        }
    }
}

// The "n" values show that each duplicate keeps its own outbound, which tags alone could not tell.
TEST(BuildConfig, DuplicateIdsKeepBothOutboundsInOrder) {
    json doc = build(R"([{"id":"x","outbound":{"n":1}},{"id":"x","outbound":{"n":2}}])", "x");
    EXPECT_EQ(doc["outbounds"][0]["n"], 1);
    EXPECT_EQ(doc["outbounds"][1]["n"], 2);
}

// A list is damaged when it is not an array of objects and nulls, or is not valid JSON as a whole;
// one bad entry next to a good one is enough. A readable list that offers no match gives "not
// found", and so does a bare null, which counts as an empty list.
TEST(BuildConfig, RejectsDamagedListsAndMissingServers) {
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    // The outer shape is a usable entry, so it is the 5000 nested arrays that must get this list
    // rejected. The list above would be damaged by its shape alone, just as [[]] is.
    const std::string deepOutbound =
        R"([{"id":"a","outbound":{"x":)" + std::string(5000, '[') + std::string(5000, ']') + "}}]";
    const struct {
        std::string servers;
        std::string selected;
        std::string_view error;
    } cases[] = {
        {"", "auto", kServerListDamaged},
        {"not json", "auto", kServerListDamaged},
        {R"({"servers":[]})", "auto", kServerListDamaged},
        {R"([{"id":"a","outbound":{}}] trailing)", "auto", kServerListDamaged},
        {R"([{"id":"a","outbound":{}}, 1])", "auto", kServerListDamaged},
        {R"(["a"])", "auto", kServerListDamaged},
        {R"([[]])", "auto", kServerListDamaged},
        {"[{\"id\":\"\xff\",\"outbound\":{}}]", "auto", kServerListDamaged},
        {deep, "auto", kServerListDamaged},
        {deepOutbound, "auto", kServerListDamaged},
        {"[]", "auto", kServerNotFound},
        {" null ", "auto", kServerNotFound},
        {"[null]", "auto", kServerNotFound},
        {R"([{"id":"a"}])", "auto", kServerNotFound},
        {R"([{"id":"a","outbound":{}}])", "b", kServerNotFound},
        {R"([{"id":"a","outbound":{}}])", "\xff", kServerNotFound},
    };
    for (const auto& c : cases) {
        // Cut short because the nested lists run to as many as 200000 characters.
        SCOPED_TRACE(c.servers.substr(0, 60));
        auto out = buildConfig(c.servers, c.selected, R"({"mode":"smart"})");
        // Stops the test here, since error() may not be read from a result that holds a value.
        ASSERT_FALSE(out.has_value());
        EXPECT_EQ(out.error(), c.error);
    }
}

TEST(BuildConfig, OutboundPassesThroughWithOnlyItsTagReplaced) {
    const char* servers = R"([{"id":"a","name":"Amsterdam","outbound":{
        "tag":"service-tag","protocol":"vless",
        "settings":{"big":18446744073709551615,"min":-9223372036854775808,"unsafe":9007199254740993,
                    "f":0.1,"n":null,"list":[1,"x",true,{"z":[]}],"text":"\u00e9\u4e2d\"q\""},
        "streamSettings":{"network":"tcp"}}}])";
    // Called directly rather than through build(), because the checks below search the text for
    // exact digits.
    auto text = buildConfig(servers, "a", "");
    ASSERT_TRUE(text.has_value());
    json doc = json::parse(*text);
    // Taken from the same input, so anything lost, added or changed in the outbound shows up,
    // apart from the tag set on the next line.
    json expected = json::parse(servers)[0]["outbound"];
    expected["tag"] = "p-0";
    EXPECT_EQ(doc["outbounds"][0], expected);
    // Integers beyond what a double holds are written back digit for digit.
    EXPECT_NE(text->find("18446744073709551615"), std::string::npos);
    // This is 2^53 + 1; a trip through a double would turn it into 9007199254740992.
    EXPECT_NE(text->find("9007199254740993"), std::string::npos);
    EXPECT_NE(text->find("-9223372036854775808"), std::string::npos);
}

TEST(BuildConfig, WholeDocumentWithoutRoutingPreference) {
    // Two servers with "auto", so that the balancer and the observatory are part of the compared
    // document.
    json doc = build(R"([{"id":"a","outbound":{"protocol":"vless"}},{"id":"b","outbound":{"protocol":"trojan"}}])", "auto");
    json expected = json::parse(R"({
      "inbounds": [
        {"listen": "127.0.0.1", "port": 10808, "protocol": "socks", "settings": {"auth": "noauth", "udp": true},
         "sniffing": {"destOverride": ["http", "tls", "quic"], "enabled": true, "routeOnly": true}, "tag": "socks"},
        {"listen": "127.0.0.1", "port": 10809, "protocol": "http",
         "sniffing": {"destOverride": ["http", "tls", "quic"], "enabled": true, "routeOnly": true}, "tag": "http"}
      ],
      "log": {"access": "none", "loglevel": "warning"},
      "observatory": {"enableConcurrency": true, "probeInterval": "60s", "probeUrl": "PROBE", "subjectSelector": ["p-"]},
      "outbounds": [
        {"protocol": "vless", "tag": "p-0"}, {"protocol": "trojan", "tag": "p-1"},
        {"protocol": "freedom", "tag": "direct"}, {"protocol": "blackhole", "tag": "block"}
      ],
      "routing": {
        "balancers": [{"fallbackTag": "p-0", "selector": ["p-"], "strategy": {"type": "leastPing"}, "tag": "auto"}],
        "domainStrategy": "AsIs",
        "rules": [
          {"ip": ["10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "127.0.0.0/8", "169.254.0.0/16",
                  "100.64.0.0/10", "fc00::/7", "fe80::/10"], "outboundTag": "direct"},
          {"inboundTag": ["socks", "http"], "balancerTag": "auto"}
        ]
      }
    })");
    expected["observatory"]["probeUrl"] = std::string(settings::probeUrl);
    // Comparing parsed objects ignores the order of members but not the order of lists, so the
    // rule order counts here; member order is left to WriterLayout.
    EXPECT_EQ(doc, expected);
}

// Pins one space of indent per level, empty lists and objects kept on one line, and members sorted
// by byte value: "Z" comes before "a", and the added "tag" lands between "a" and "z".
TEST(BuildConfig, WriterLayout) {
    const char* servers = R"([{"id":"a","outbound":{"z":1,"a":{"y":[],"b":{}},"Z":2}}])";
    auto plain = buildConfig(servers, "a", "");
    ASSERT_TRUE(plain.has_value());
    EXPECT_TRUE(plain->starts_with("{\n \"inbounds\": [\n  {\n   \"listen\": \"127.0.0.1\",\n")) << plain->substr(0, 80);
    EXPECT_NE(plain->find("\n   \"Z\": 2,\n   \"a\": {\n    \"b\": {},\n    \"y\": []\n   },\n   \"tag\": \"p-0\",\n   \"z\": 1\n"),
              std::string::npos)
        << *plain;
    EXPECT_NE(plain->back(), '\n');
    // Top-level members in ascending byte order.
    std::size_t at = 0;
    // The single space after the line break ties each search to the top level, as deeper members
    // are indented further.
    for (const char* key : {"\n \"inbounds\"", "\n \"log\"", "\n \"outbounds\"", "\n \"routing\""}) {
        std::size_t pos = plain->find(key);
        ASSERT_NE(pos, std::string::npos) << key;
        // The first match is at index 1, right after the opening brace, so starting from 0
        // satisfies the strict comparison.
        EXPECT_GT(pos, at) << key;
        at = pos;
    }
    // Smart mode adds "dns", which sorts ahead of "inbounds", and the national list, whose entries
    // sit five levels deep and so have five spaces.
    auto smart = buildConfig(servers, "a", R"({"mode":"smart"})");
    ASSERT_TRUE(smart.has_value());
    EXPECT_TRUE(smart->starts_with("{\n \"dns\": {\n  \"queryStrategy\": \"UseIPv4\",\n")) << smart->substr(0, 80);
    // Each national range on a line of its own.
    EXPECT_NE(smart->find("\n     \"" + ruCIDRs().front() + "\",\n"), std::string::npos);
}

// One line per rule: the list it matches on, how many entries, and where it sends traffic.
std::vector<std::string> ruleShapes(const json& doc) {
    std::vector<std::string> out;
    for (const auto& r : doc["routing"]["rules"]) {
        std::string s;
        for (const char* k : {"domain", "ip", "inboundTag"})
            if (r.contains(k)) s += std::string(k) + "(" + std::to_string(r[k].size()) + ")";
        if (r.contains("ip") && r["ip"].size() == 1) s += "=" + r["ip"][0].get<std::string>();
        s += r.contains("balancerTag") ? "->balancer:" + r["balancerTag"].get<std::string>()
                                       : "->" + r["outboundTag"].get<std::string>();
        // One match list and one target: a rule with both "domain" and "ip", or with an extra
        // member, is reported.
        EXPECT_EQ(r.size(), 2u) << r.dump();
        out.push_back(s);
    }
    return out;
}

// Unreadable preferences and unknown modes, "SMART" included, act like "all", which ignores the
// user's sets. "sites" uses only the proxy set, since the rest goes direct anyway. "smart" puts
// both sets ahead of the national list, so the user's choices are matched first. A set that is
// empty or holds only blanks makes no rule.
TEST(BuildConfig, RuleListOfEachMode) {
    // Relies on the list having more than one range; for a single one ruleShapes would append "="
    // and the range.
    const std::string national = "ip(" + std::to_string(ruCIDRs().size()) + ")->direct";
    // Members without the enclosing braces, to be spliced in after the mode.
    const char* sets = R"("proxy":{"domain":["domain:a.com","domain:b.com"],"ip":["8.8.8.8"]},
                          "direct":{"domain":["domain:c.ru"],"ip":["5.5.5.0/24","6.6.6.6"]})";
    const struct {
        std::string routing;
        std::vector<std::string> shapes;  // "T" is the proxy target
    } cases[] = {
        {"", {"ip(8)->direct", "inboundTag(2)->T"}},
        {"not json", {"ip(8)->direct", "inboundTag(2)->T"}},
        {R"({"mode":"all",)" + std::string(sets) + "}", {"ip(8)->direct", "inboundTag(2)->T"}},
        {R"({"mode":"SMART",)" + std::string(sets) + "}", {"ip(8)->direct", "inboundTag(2)->T"}},
        {R"({"mode":"sites",)" + std::string(sets) + "}",
         {"ip(8)->direct", "domain(2)->T", "ip(1)=8.8.8.8->T", "inboundTag(2)->direct"}},
        {R"({"mode":"sites"})", {"ip(8)->direct", "inboundTag(2)->direct"}},
        {R"({"mode":"sites","proxy":{"domain":[],"ip":[" "]}})", {"ip(8)->direct", "inboundTag(2)->direct"}},
        {R"({"mode":"smart"})", {"ip(8)->direct", "ip(1)=1.1.1.1/32->T", national, "ip(2)->T"}},
        {R"({"mode":"smart",)" + std::string(sets) + "}",
         {"ip(8)->direct", "ip(1)=1.1.1.1/32->T", "domain(2)->T", "ip(1)=8.8.8.8->T", "domain(1)->direct",
          "ip(2)->direct", national, "ip(2)->T"}},
    };
    const struct {
        const char* servers;
        std::string target;
    } lists[] = {
        {R"([{"id":"a","outbound":{}}])", "p-0"},
        {R"([{"id":"a","outbound":{}},{"id":"b","outbound":{}}])", "balancer:auto"},
    };
    for (const auto& list : lists) {
        for (const auto& c : cases) {
            SCOPED_TRACE(list.target + " " + c.routing);
            json doc = build(list.servers, "auto", c.routing);
            std::vector<std::string> expected;
            // Copied, because the same case runs again for the second server list with another
            // target.
            for (auto s : c.shapes) {
                // Swaps only the final "T": "ip(2)->T" becomes "ip(2)->p-0" or
                // "ip(2)->balancer:auto".
                if (s.ends_with("->T")) s.replace(s.size() - 1, 1, list.target);
                expected.push_back(s);
            }
            EXPECT_EQ(ruleShapes(doc), expected);
            // Goes by the literal start of the text, so a new smart case must begin with exactly
            // these characters.
            const bool smart = c.routing.starts_with(R"({"mode":"smart")");
            EXPECT_EQ(doc["routing"]["domainStrategy"], smart ? "IPIfNonMatch" : "AsIs");
            EXPECT_EQ(doc.contains("dns"), smart);
            if (smart) {
                EXPECT_EQ(doc["dns"], (json{{"queryStrategy", "UseIPv4"},
                                             {"servers", {std::string(settings::dohUrl), "localhost"}}}));
                EXPECT_EQ(catchAll(doc)["ip"], (json{"0.0.0.0/0", "::/0"}));
                // The national list is second from the end, just before the rule that catches the
                // remaining addresses.
                EXPECT_EQ(doc["routing"]["rules"][doc["routing"]["rules"].size() - 2]["ip"], json(ruCIDRs()));
            }
        }
    }
}

// The list lands in the rule it was left out of, wherever the writer puts that rule,
// exactly as the writer would have written it; with no such rule the build fails
// instead of going on without the list.
TEST(BuildConfig, NationalListGoesIntoItsOwnRuleOrTheBuildFails) {
    // Used for rules 0 and 2, which are then identical, so only the index passed to writeConfig
    // can tell them apart.
    const json emptyIp = {{"ip", json::array()}, {"outboundTag", "direct"}};
    // Not where the builder puts it, and among other empty "ip" lists, deeper and shallower.
    json doc = {{"a", {{"b", {{"ip", json::array()}}}}},
                {"routing",
                 {{"rules", json::array({emptyIp, {{"ip", json::array({"x"})}, {"outboundTag", "p-0"}}, emptyIp})}}},
                {"zz", {{"ip", json::array()}}}};
    auto text = writeConfig(doc, 0);
    ASSERT_TRUE(text.has_value()) << text.error();
    json whole = doc;
    whole["routing"]["rules"][0]["ip"] = ruCIDRs();
    // Compared byte for byte with a plain dump of the filled document, so the inserted ranges must
    // match its indentation and commas too.
    EXPECT_EQ(*text, whole.dump(1, ' ', false, json::error_handler_t::replace));
    auto last = writeConfig(doc, 2);
    ASSERT_TRUE(last.has_value()) << last.error();
    EXPECT_EQ(json::parse(*last)["routing"]["rules"][2]["ip"], json(ruCIDRs()));
    // Rule 0 has to stay empty when rule 2 is the one asked for.
    EXPECT_EQ(json::parse(*last)["routing"]["rules"][0]["ip"], json::array());

    // Each document breaks one step on the way to the empty "ip" list: a missing member, a wrong
    // type, index 1 in a list of one rule, or a list that already has a range.
    const struct {
        const char* name;
        json doc;
        std::size_t rule;
    } noPlace[] = {
        {"no routing", {{"log", json::object()}}, 0},
        {"rules not a list", {{"routing", {{"rules", emptyIp}}}}, 0},
        {"past the last rule", {{"routing", {{"rules", json::array({emptyIp})}}}}, 1},
        {"rule without ip", {{"routing", {{"rules", json::array({{{"outboundTag", "direct"}}})}}}}, 0},
        {"ip already filled", {{"routing", {{"rules", json::array({{{"ip", json::array({"1.2.3.0/24"})}}})}}}}, 0},
        {"ip not a list", {{"routing", {{"rules", json::array({{{"ip", ""}}})}}}}, 0},
    };
    for (const auto& c : noPlace) {
        SCOPED_TRACE(c.name);
        auto r = writeConfig(c.doc, c.rule);
        ASSERT_FALSE(r.has_value()) << *r;
        EXPECT_EQ(r.error(), kNoPlaceForNationalList);
    }
    // Without a rule to fill, the text is the writer's own.
    EXPECT_EQ(writeConfig(doc, std::nullopt), doc.dump(1, ' ', false, json::error_handler_t::replace));
}

TEST(BuildConfig, RoutingPreferenceOfWrongShapeIsIgnoredPartly) {
    // What can be read is used; the rest counts as absent.
    json doc = build(R"([{"id":"a","outbound":{}}])", "a",
                     R"({"mode":"sites","proxy":{"domain":"domain:x.com","ip":[1,"9.9.9.9",null]},"direct":7})");
    EXPECT_EQ(ruleShapes(doc), (std::vector<std::string>{"ip(8)->direct", "ip(1)=9.9.9.9->p-0", "inboundTag(2)->direct"}));
    // Deeply nested and never closed: the preference as a whole counts as absent, so traffic goes
    // to p-0 instead of direct.
    json broken = build(R"([{"id":"a","outbound":{}}])", "a", std::string(200000, '{'));
    EXPECT_EQ(ruleShapes(broken), (std::vector<std::string>{"ip(8)->direct", "inboundTag(2)->p-0"}));
}

}  // namespace
}  // namespace velkora
