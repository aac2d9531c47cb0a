/*
 * Checks how routing preferences turn into engine rules, and that the built-in national list
 * matches its source file. Entries go through the filter alone first, then through rulesFor, where
 * the limits and the target copying show in the resulting JSON. Decoding is fed partly and wholly
 * unusable text and must answer with defaults. The tests share no state and can run in any order;
 * the list test needs the source tree at run time, since it reads the data file from there.
 */
#include "engine/routing.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace velkora {
namespace {

using nlohmann::json;

TEST(RoutingFilter, KeepsTrimmedEntriesOfOneTo119BytesWithoutSpacesOrQuotes) {
    // The prefix "domain:" is 7 bytes, so 7 + 112 gives exactly the allowed 119, and d120 is one
    // byte over.
    const std::string d119 = "domain:" + std::string(112, 'a');
    const std::string d120 = d119 + "b";
    // The padded d119 is 124 bytes long and still kept, which shows that the length is measured
    // after trimming. The no-break space literal is split from "domain" because the letter d is a
    // hex digit and would be read as part of the escape.
    const struct {
        std::string entry;
        std::string kept;  // empty: dropped
    } cases[] = {
        {d119, d119},
        {d120, ""},
        {"   " + d119 + "\t\n", d119},
        {"  domain:a.ru  ", "domain:a.ru"},
        {"\xc2\xa0" "domain:nbsp.ru\xe3\x80\x80", "domain:nbsp.ru"},
        {"domain:a b.ru", ""},
        {"domain:a\tb.ru", ""},
        {"domain:a\nb.ru", ""},
        {"domain:\"q\".ru", ""},
        {"", ""},
        {" \t ", ""},
        {"x", "x"},
        {"10.0.0.0/8", "10.0.0.0/8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        auto kept = filterEntries({c.entry}, 400);
        if (c.kept.empty()) EXPECT_TRUE(kept.empty());
        else EXPECT_EQ(kept, std::vector<std::string>{c.kept});
    }
}

TEST(RoutingFilter, StopsAtTheLimitCountingOnlyKeptEntries) {
    std::vector<std::string> domains, ips;
    // Has a space inside, so it is dropped. If it used up a place, the last kept domain would be
    // d398 instead of d399.
    domains.push_back("bad entry");
    for (int i = 0; i < 450; ++i) domains.push_back("domain:d" + std::to_string(i) + ".com");
    for (int i = 0; i < 250; ++i) ips.push_back("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250));

    json rules = rulesFor(routeSet{domains, ips}, {{"outboundTag", "p-0"}});
    ASSERT_EQ(rules.size(), 2u);
    ASSERT_EQ(rules[0]["domain"].size(), 400u);
    EXPECT_EQ(rules[0]["domain"].front(), "domain:d0.com");
    EXPECT_EQ(rules[0]["domain"].back(), "domain:d399.com");
    ASSERT_EQ(rules[1]["ip"].size(), 200u);
    EXPECT_EQ(rules[1]["ip"].back(), "10.0.0.199");
}

TEST(RulesFor, BuildsDomainThenAddressRuleWithTheTargetCopiedIn) {
    const json balancer = {{"balancerTag", "auto"}};
    EXPECT_EQ(rulesFor(std::nullopt, balancer), json::array());
    EXPECT_EQ(rulesFor(routeSet{}, balancer), json::array());
    EXPECT_EQ(rulesFor(routeSet{{}, {"1.2.3.4"}}, balancer), json::parse(R"([{"ip":["1.2.3.4"],"balancerTag":"auto"}])"));
    // The only bad domain is dropped without losing the rule, and the empty address list adds no
    // second rule.
    EXPECT_EQ(rulesFor(routeSet{{"domain:a.com", "bad one"}, {}}, {{"outboundTag", "direct"}}),
              json::parse(R"([{"domain":["domain:a.com"],"outboundTag":"direct"}])"));
    EXPECT_EQ(rulesFor(routeSet{{"domain:a.com"}, {"::1"}}, {{"outboundTag", "p-3"}}),
              json::parse(R"([{"domain":["domain:a.com"],"outboundTag":"p-3"},{"ip":["::1"],"outboundTag":"p-3"}])"));
}

TEST(RoutingPreference, DecodesWhatItCanAndNeverFails) {
    // Wrong types cost only themselves: the 5 is skipped, and "ip" given as a string reads as an
    // empty list while the proxy set around it survives.
    auto pref = decodeRoutingPref(
        R"({"mode":"smart","extra":1,"proxy":{"domain":["domain:a.com",5],"ip":"1.2.3.4"},"direct":{"ip":["5.6.7.8"]}})");
    EXPECT_EQ(pref.Mode, "smart");
    ASSERT_TRUE(pref.Proxy && pref.Direct);
    EXPECT_EQ(pref.Proxy->Domain, std::vector<std::string>{"domain:a.com"});
    EXPECT_TRUE(pref.Proxy->IP.empty());
    EXPECT_EQ(pref.Direct->IP, std::vector<std::string>{"5.6.7.8"});

    // Deep nesting in a member nobody reads is harmless.
    auto deep = decodeRoutingPref(R"({"mode":"sites","x":)" + std::string(100000, '[') + std::string(100000, ']') + "}");
    EXPECT_EQ(deep.Mode, "sites");

    // Some of these are malformed, one by an invalid UTF-8 byte; others are valid JSON but no
    // object. The last is an object whose members have the wrong types, so each is ignored by
    // itself.
    for (std::string bad : {std::string(""), std::string("{"), std::string("[1,2]"), std::string("\"smart\""),
                            std::string("{\"mode\":\"sm\xffrt\"}"), std::string(300000, '['),
                            std::string(R"({"mode":["smart"],"proxy":[]})")}) {
        auto p = decodeRoutingPref(bad);
        EXPECT_EQ(p.Mode, "");
        EXPECT_FALSE(p.Proxy.has_value());
        EXPECT_FALSE(p.Direct.has_value());
    }
}

// Dotted quad to number; the list is checked without any address parser of the system.
bool ipv4(const std::string& cidr, unsigned long& value, int& prefix) {
    unsigned a, b, c, d;
    char tail;
    if (std::sscanf(cidr.c_str(), "%u.%u.%u.%u/%d%c", &a, &b, &c, &d, &prefix, &tail) != 5) return false;
    if (a > 255 || b > 255 || c > 255 || d > 255 || prefix < 0 || prefix > 32) return false;
    value = (a << 24) | (b << 16) | (c << 8) | d;
    return true;
}

TEST(NationalList, IsTheDataFileInOrderIPv4ThenIPv6) {
    // Binary mode keeps carriage returns visible to the check below; text mode on Windows would
    // hide them.
    std::ifstream in(VELKORA_SOURCE_DIR "/data/ru-cidrs.txt", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::string file = text.str();
    ASSERT_FALSE(file.empty());
    // These format checks make the comparison fair: getline below neither trims nor skips blank
    // lines, while forEachRuCIDR does both.
    EXPECT_EQ(file.back(), '\n');
    EXPECT_EQ(file.find("\n\n"), std::string::npos);
    EXPECT_EQ(file.find_first_of(" \t\r"), std::string::npos);

    std::vector<std::string> lines;
    std::istringstream split(file);
    for (std::string line; std::getline(split, line);) lines.push_back(line);

    auto list = ruCIDRs();
    EXPECT_EQ(list, lines);
    ASSERT_GT(list.size(), 10000u);

    std::size_t v4 = 0;
    unsigned long previous = 0;
    // Stops at the first entry that is not IPv4, leaving v4 as both the count of IPv4 ranges and
    // the index where IPv6 must begin.
    for (; v4 < list.size(); ++v4) {
        unsigned long value;
        int prefix;
        if (!ipv4(list[v4], value, prefix)) break;
        EXPECT_EQ(value & (prefix == 0 ? 0 : ~0UL << (32 - prefix)) & 0xffffffffUL, value) << list[v4];
        // Strictly rising start addresses also rule out duplicates; the first entry has nothing to
        // compare with.
        if (v4 > 0) {
            EXPECT_GT(value, previous) << list[v4];
        }
        previous = value;
    }
    EXPECT_GT(v4, 5000u);
    // An IPv4 range after the first IPv6 one fails here, as it has no colon.
    for (std::size_t i = v4; i < list.size(); ++i) {
        EXPECT_NE(list[i].find(':'), std::string::npos) << list[i];
        EXPECT_NE(list[i].find('/'), std::string::npos) << list[i];
    }
    EXPECT_GT(list.size() - v4, 1000u);
}

}  // namespace
}  // namespace velkora
