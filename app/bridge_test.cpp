/*
 * Drives the bridge handler directly, without a server, and checks both the reply and what each
 * command reached. Requests go in with a set of fake services whose functions write to a Calls
 * record owned by the test. The services are rebuilt for every request while the record stays, so
 * counters and lists add up over a test and values set in the record show in the next reply. Tests
 * that need a clean count per case make a new record inside the loop.
 */
#include "app/bridge.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <tuple>

#include <nlohmann/json.hpp>

#include "platform/log.hpp"
#include "tests/support/temp_dir.hpp"

namespace velkora {
namespace {

// Records what each command reached.
struct Calls {
    // These count invocations, so a test can tell a command that ran twice from one that ran once.
    int quit = 0, show = 0, stop = 0;
    std::vector<std::string> copied, opened, showTokens;
    // One entry per start, its four strings in the order the service receives them; the last is
    // the routing text, empty when none was passed.
    std::vector<std::array<std::string, 4>> starts;
    std::string clipboard = "clip";
    StateRecord state;
    std::vector<std::string> autostart;
    // Both a counter and the fake's memory: its value before a call decides that call's answer.
    int firstLoads = 0;
    std::string unwritable;
    int watched = 0;
};

// The lambdas hold a reference to c, so the record must outlive the services. The clipboard, state
// and folder are read when a command runs, not when the services are built.
BridgeServices fakeServices(Calls& c) {
    BridgeServices s;
    s.quit = [&c] { ++c.quit; };
    s.show = [&c](std::string token) {
        ++c.show;
        c.showTokens.push_back(std::move(token));
        return std::string();
    };
    s.copy = [&c](std::string t) { c.copied.push_back(std::move(t)); };
    s.paste = [&c] { return c.clipboard; };
    s.hwid = [] { return std::string("lnx-0123456789abcdef0123456789abcdef"); };
    s.osVersion = [] { return std::string("Debian GNU/Linux 12 (bookworm)"); };
    s.state = [&c] { return c.state; };
    s.watched = [&c] { ++c.watched; };
    s.start = [&c](std::string a, std::string b, std::string l, std::string r) {
        c.starts.push_back({std::move(a), std::move(b), std::move(l), std::move(r)});
    };
    s.stop = [&c] { ++c.stop; };
    s.openUrl = [&c](std::string u) { c.opened.push_back(std::move(u)); };
    // A read is answered with "0" and a set with the value it was given, so the reply alone shows
    // which argument arrived.
    s.autostart = [&c](std::string v) {
        c.autostart.push_back(v);
        return v.empty() ? std::string("0") : v;
    };
    // The post-increment compares the old count: 0 gives true, then 1, 2 and so on give false,
    // while the calls are still counted.
    s.firstLoad = [&c] { return c.firstLoads++ == 0; };
    s.unwritableFolder = [&c] { return c.unwritable; };
    s.buildStamp = "1797151262";
    s.model = "Linux PC";
    s.version = "1.0 (Linux)";
    return s;
}

// Sends no headers at all, so these requests pass the site check as ones without fetch metadata.
// The body goes to the handler at full length, since no server has cut it first.
http::Response call(Calls& c, std::string target, std::string body = "[]", std::string method = "POST") {
    http::Request r;
    r.method = std::move(method);
    r.target = std::move(target);
    r.body = std::move(body);
    return bridge(r, fakeServices(c));
}

TEST(Bridge, FixedRepliesAndTheirHeaders) {
    Calls c;
    struct Case {
        std::string target, method, body, reply;
    };
    // version is also asked by GET and with a query: a plain read is not tied to POST, and the
    // text after "?" takes no part in finding the command. All cases share one record, which the
    // totals after the loop rely on.
    for (const auto& k : {Case{"/bridge/version", "POST", "", "1.0 (Linux)"},
                          Case{"/bridge/version", "GET", "", "1.0 (Linux)"},
                          Case{"/bridge/version?x=1", "POST", "[]", "1.0 (Linux)"},
                          Case{"/bridge/model", "POST", "[]", "Linux PC"},
                          Case{"/bridge/build", "POST", "[]", "1797151262"},
                          Case{"/bridge/hwid", "POST", "[]", "lnx-0123456789abcdef0123456789abcdef"},
                          Case{"/bridge/osVersion", "POST", "[]", "Debian GNU/Linux 12 (bookworm)"},
                          Case{"/bridge/show", "POST", "[]", ""},
                          Case{"/bridge/show", "POST", R"(["wl-token_12"])", ""}, Case{"/bridge/quit", "POST", "[]", ""},
                          Case{"/bridge/disconnect", "POST", "[]", ""}}) {
        SCOPED_TRACE(k.target + " " + k.method);
        auto r = call(c, k.target, k.body, k.method);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(r.body, k.reply);
    }
    EXPECT_EQ(c.show, 2);
    // The second start's activation token reaches the window as it was sent.
    EXPECT_EQ(c.showTokens, (std::vector<std::string>{"", "wl-token_12"}));
    EXPECT_EQ(c.quit, 1);
    EXPECT_EQ(c.stop, 1);
}

TEST(Bridge, CommandsWithAnEffectRunOnlyForPostAndNeverForOtherSites) {
    // Without a site the header is left out entirely, which is a different case from an empty
    // value. The four strings give every command arguments to act on, so a missing effect cannot
    // be put down to an empty body.
    auto withSite = [](std::string target, std::string method, std::optional<std::string> site) {
        http::Request r;
        r.method = std::move(method);
        r.target = std::move(target);
        r.body = R"(["a","b","c","d"])";
        if (site) r.headers.push_back({"Sec-Fetch-Site", *site});
        return r;
    };
    const char* effects[] = {"connect", "connectEx", "disconnect", "quit",      "show",
                             "openUrl", "copy",      "paste",      "autostart", "firstLoad"};
    struct Case {
        std::string method;
        std::optional<std::string> site;
        int status;
    };
    // An <img> or link on any site is a GET; a form or fetch from another site says so.
    for (const auto& k : {Case{"GET", std::nullopt, 405}, Case{"HEAD", std::nullopt, 405},
                          Case{"GET", "cross-site", 403}, Case{"POST", "cross-site", 403},
                          Case{"POST", "same-site", 403}, Case{"POST", "Same-Origin", 403}}) {
        for (const char* name : effects) {
            SCOPED_TRACE(k.method + " " + name + " " + k.site.value_or("-"));
            // A new record per method and command, so an effect that slips through is reported
            // under the trace of the command that caused it.
            Calls c;
            // paste leaves no mark in the record; the exact body check below is what shows that
            // the clipboard text did not get out.
            c.clipboard = "secret";
            auto r = bridge(withSite(std::string("/bridge/") + name, k.method, k.site), fakeServices(c));
            // The site is judged before the method: a cross-site GET expects 403, not 405. The
            // value is compared exactly, so "Same-Origin" is refused although "same-origin" is
            // served.
            EXPECT_EQ(r.status, k.status);
            EXPECT_EQ(r.body, k.status == 403 ? "forbidden\n" : "405 method not allowed\n");
            if (k.status == 405) {
                EXPECT_EQ(r.header("Allow"), "POST");
            }
            EXPECT_EQ(c.quit + c.show + c.stop, 0);
            EXPECT_TRUE(c.starts.empty() && c.copied.empty() && c.opened.empty() && c.autostart.empty());
            EXPECT_EQ(c.firstLoads, 0);
        }
    }
    // Reading from another site is refused too; reading by GET without the header is harmless.
    Calls c;
    EXPECT_EQ(bridge(withSite("/bridge/hwid", "POST", "cross-site"), fakeServices(c)).status, 403);
    EXPECT_EQ(bridge(withSite("/bridge/state", "GET", std::nullopt), fakeServices(c)).status, 200);
    // The page itself (same origin), a typed address ("none") and the second start
    // (no fetch metadata) are served.
    for (std::optional<std::string> site : {std::optional<std::string>("same-origin"),
                                            std::optional<std::string>("none"), std::optional<std::string>()}) {
        Calls ok;
        EXPECT_EQ(bridge(withSite("/bridge/disconnect", "POST", site), fakeServices(ok)).status, 200);
        EXPECT_EQ(bridge(withSite("/bridge/connectEx", "POST", site), fakeServices(ok)).status, 200);
        // One disconnect and one connectEx were sent for this site value, so each effect must show
        // exactly once.
        EXPECT_EQ(ok.stop, 1);
        EXPECT_EQ(ok.starts.size(), 1u);
    }
}

TEST(Bridge, AutostartPassesItsArgumentAndFirstLoadAnswersOnce) {
    Calls c;
    EXPECT_EQ(call(c, "/bridge/autostart").body, "0");
    EXPECT_EQ(call(c, "/bridge/autostart", R"(["1"])").body, "1");
    EXPECT_EQ(call(c, "/bridge/autostart", R"(["0","x"])").body, "0");
    // A call without arguments reaches the service as "", which means read. Of ["0","x"] only the
    // first element is passed on.
    EXPECT_EQ(c.autostart, (std::vector<std::string>{"", "1", "0"}));
    EXPECT_EQ(call(c, "/bridge/firstLoad").body, "1");
    // The services are new for each call, so the change from "1" to "0" comes from the count in
    // the record; the handler only turns the bool into text.
    EXPECT_EQ(call(c, "/bridge/firstLoad").body, "0");
    EXPECT_EQ(call(c, "/bridge/firstLoad").body, "0");
    EXPECT_EQ(call(c, "/bridge/unwritableFolder").body, "");
    c.unwritable = "/home/u/.local/share/VELKORA VPN";
    // The same record now names a folder, and the next reply carries it: the handler asks the
    // service each time and keeps no earlier answer.
    EXPECT_EQ(call(c, "/bridge/unwritableFolder").body, "/home/u/.local/share/VELKORA VPN");
}

TEST(Bridge, UnknownNamesAre404) {
    Calls c;
    // The name after "/bridge/" must match a command as a whole and in its exact case: an added
    // letter, a further path segment or a lower-case "connectex" finds nothing.
    for (std::string target : {"/bridge/Version", "/bridge/", "/bridge/version/x", "/bridge/versionx", "/bridge/vpn",
                               "/bridge/connectex"}) {
        SCOPED_TRACE(target);
        auto r = call(c, target);
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(r.body, "404 page not found\n");
    }
    EXPECT_TRUE(c.starts.empty());
}

TEST(Bridge, StateIsCompactJsonWithSortedKeys) {
    Calls c;
    // A default record still writes its four keys, with 0 and empty strings, so the page can read
    // them without checking that they exist.
    EXPECT_EQ(call(c, "/bridge/state").body, R"({"connectedAt":0,"error":"","label":"","state":"OFF"})");
    c.state = {"ON", "старая ошибка", 1797151262123, "Германия \"1\""};
    auto r = call(c, "/bridge/state");
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.body,
              "{\"connectedAt\":1797151262123,\"error\":\"старая ошибка\",\"label\":\"Германия \\\"1\\\"\","
              "\"state\":\"ON\"}");
    // When true, the key takes its sorted place between label and state instead of being added at
    // the end.
    c.state.noAnswer = true;
    EXPECT_EQ(call(c, "/bridge/state").body,
              "{\"connectedAt\":1797151262123,\"error\":\"старая ошибка\",\"label\":\"Германия \\\"1\\\"\","
              "\"noAnswer\":true,\"state\":\"ON\"}");
}

// Only the home screen's read keeps the traffic checks going; other reads of the state do not.
TEST(Bridge, StateReadFromTheHomeScreenCountsAsWatched) {
    Calls c;
    // The number is the running total after the request, not a change: the first two cases raise
    // it to 1 and 2, and the rest must leave it at 2. Only the exact text "home" counts, by GET as
    // well as POST, and a body that is not JSON still gets the state.
    for (auto [body, method, watched] : {std::tuple{"[\"home\"]", "POST", 1}, {"[\"home\"]", "GET", 2}, {"[]", "POST", 2},
                                         {"[\"mode\"]", "POST", 2}, {"[\"HOME\"]", "POST", 2}, {"not json", "POST", 2}}) {
        SCOPED_TRACE(std::string(method) + " " + body);
        EXPECT_EQ(call(c, "/bridge/state", body, method).status, 200);
        EXPECT_EQ(c.watched, watched);
    }
}

TEST(Bridge, PasteIsCutTo300Bytes) {
    Calls c;
    c.clipboard = std::string(1000, 'a');
    EXPECT_EQ(call(c, "/bridge/paste").body, std::string(300, 'a'));
    std::string cyr;
    for (int i = 0; i < 200; ++i) cyr += "ж";  // two bytes each
    // 1 + 200 × 2 = 401 bytes. The first 300 hold "x", 149 whole letters (298 bytes) and the first
    // byte of the next, so the cut goes by bytes and may leave invalid UTF-8 at the end.
    c.clipboard = "x" + cyr;
    auto body = call(c, "/bridge/paste").body;
    EXPECT_EQ(body.size(), 300u);
    EXPECT_EQ(body, c.clipboard.substr(0, 300));  // ends inside a character
    c.clipboard = "short";
    EXPECT_EQ(call(c, "/bridge/paste").body, "short");
}

TEST(Bridge, OpenUrlOnlyForWebAndTelegramLinks) {
    Calls c;
    for (std::string u : {"https://example.test/a", "http://127.0.0.1:47400/dev/pay?order=1", "tg://resolve?domain=x"})
        call(c, "/bridge/openUrl", nlohmann::json::array({u}).dump());
    // The scheme must stand at the very start in lower case, so upper-case "HTTPS" and a leading
    // space are refused along with the other schemes.
    for (std::string u : {"javascript:alert(1)", "file:///etc/passwd", "mailto:a@b.test", "HTTPS://example.test",
                          " https://x.test", "", "ftp://x.test"}) {
        auto r = call(c, "/bridge/openUrl", nlohmann::json::array({u}).dump());
        // A refused address gets the same empty 200 as an opened one; only the record tells them
        // apart.
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "");
    }
    // With no argument the address is empty, and it must not reach the opener either.
    call(c, "/bridge/openUrl");
    EXPECT_EQ(c.opened, (std::vector<std::string>{"https://example.test/a", "http://127.0.0.1:47400/dev/pay?order=1",
                                                   "tg://resolve?domain=x"}));
}

TEST(Bridge, ConnectCommandsPassArgumentsAndLog) {
    test::TempDir dir("bridge");
    ASSERT_TRUE(logOpen(dir / "velkora.log"));
    Calls c;
    // connect takes three arguments; the fourth is dropped and start gets an empty routing text.
    call(c, "/bridge/connect", R"(["[{\"id\":\"de\"}]","de","Германия","ignored"])");
    call(c, "/bridge/connectEx", R"(["[]","auto","Авто","{\"mode\":\"smart\"}"])");
    call(c, "/bridge/connectEx", R"(["[]","auto","Авто"])");  // three arguments: like connect
    // An empty body still starts, with four empty strings.
    call(c, "/bridge/connect", "");
    // Stops the test here if a start is missing, since the lines below index into the list.
    ASSERT_EQ(c.starts.size(), 4u);
    EXPECT_EQ(c.starts[0], (std::array<std::string, 4>{"[{\"id\":\"de\"}]", "de", "Германия", ""}));
    EXPECT_EQ(c.starts[1], (std::array<std::string, 4>{"[]", "auto", "Авто", "{\"mode\":\"smart\"}"}));
    EXPECT_EQ(c.starts[2], (std::array<std::string, 4>{"[]", "auto", "Авто", ""}));
    EXPECT_EQ(c.starts[3], (std::array<std::string, 4>{}));
    call(c, "/bridge/disconnect");

    std::string log = test::readFile(dir / "velkora.log");
    std::vector<std::string> tails;
    std::size_t pos = 0;
    while (pos < log.size()) {
        auto nl = log.find('\n', pos);
        auto line = log.substr(pos, nl - pos);
        tails.push_back(line.substr(20));  // after "YYYY/MM/DD hh:mm:ss "
        pos = nl + 1;
    }
    // Only the choice and the byte length of the routing text are logged, never its content:
    // {"mode":"smart"} is 16 bytes. connectEx logs the length even when it is 0, plain connect
    // leaves that part out.
    EXPECT_EQ(tails, (std::vector<std::string>{"connect requested: de", "connect requested: auto routing 16",
                                               "connect requested: auto routing 0", "connect requested: ",
                                               "disconnect requested"}));
    logOpen("/dev/null");  // lets go of the file, which Windows could not delete while open
}

TEST(Bridge, MalformedBodiesRunTheCommandWithWhatDecoded) {
    struct Case {
        const char* name;
        std::string body;
        std::string copied;
    };
    // The four bytes of brackets and quotes take this to 1048580, four over the limit. Cutting it
    // loses the closing quote and bracket, so nothing decodes and the argument is empty instead of
    // a shortened text.
    std::string big = "[\"" + std::string(http::kBodyLimit, 'x') + "\"]";  // cut by the limit: no longer JSON
    const Case cases[] = {
        {"not JSON", "hello", ""},
        {"empty", "", ""},
        {"object", R"({"0":"a"})", ""},
        {"plain string", R"("a")", ""},
        {"number first", R"([1,"b"])", ""},
        {"null", R"([null])", ""},
        {"nested", R"([["a"]])", ""},
        {"string", R"(["Привет"])", "Привет"},
        {"extra elements", R"(["a","b","c"])", "a"},
        {"over the limit", big, ""},
        {"invalid UTF-8", "[\"\xff\xfe\"]", ""},
        {"truncated", R"(["abc)", ""},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Calls c;
        auto r = call(c, "/bridge/copy", k.body);
        EXPECT_EQ(r.status, 200);
        // The command must run exactly once even when nothing decodes: a bad body means empty
        // arguments, not a skipped command or an error status.
        ASSERT_EQ(c.copied.size(), 1u);
        EXPECT_EQ(c.copied[0], k.copied);
    }
    // A non-string keeps the positions of the strings after it.
    Calls c;
    call(c, "/bridge/connectEx", R"([1,"de",null,"{}"])");
    ASSERT_EQ(c.starts.size(), 1u);
    EXPECT_EQ(c.starts[0], (std::array<std::string, 4>{"", "de", "", "{}"}));
}

}  // namespace
}  // namespace velkora
