// The run's key in front of the bridge and the relay, the one-use tickets that
// give the page its cookie, and the take-over proof, through the program's own route table on a
// real server.
#include "app/access_key.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>
#include <vector>

#include "app/routes.hpp"
#include "app/server.hpp"
#include "desktop/device_facts.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/test_servers.hpp"
#include "tests/support/temp_dir.hpp"
#include "velkora/build_settings.hpp"

namespace velkora {
namespace {

// All hexadecimal digits and of full length, so it has the form wellFormedKey asks for.
const std::string kKey(64, 'a');

int serveRoutes(const std::string& key) {
    auto l = listenTCP("127.0.0.1:0");
    EXPECT_TRUE(l) << l.error();
    if (!l) return 0;
    return test::serveUntilTestEnds(std::move(*l), buildRoutes(key));
}

std::expected<test::Reply, std::string> send(int port, std::string_view method, std::string_view target,
                                             std::vector<http::Header> headers = {}) {
    return test::rawRequest(port, method, target, std::move(headers));
}

TEST(AccessKey, BridgeAndRelayAnswerOnlyCallersWithTheKey) {
    const int port = serveRoutes(kKey);
    struct Case {
        const char* what;
        std::vector<http::Header> headers;
        bool admitted;
    };
    const std::string other(64, 'b');
    const Case cases[] = {
        {"nothing", {}, false},
        {"wrong header", {{"X-Velkora-Key", other}}, false},
        {"empty header", {{"X-Velkora-Key", ""}}, false},
        {"key with a byte more", {{"X-Velkora-Key", kKey + "a"}}, false},
        {"key cut short", {{"X-Velkora-Key", kKey.substr(1)}}, false},
        {"wrong cookie", {{"Cookie", "velkora_key=" + other}}, false},
        {"the key under another cookie name", {{"Cookie", "velkora_keys=" + kKey}}, false},
        {"the key in the query", {}, false},
        {"header", {{"X-Velkora-Key", kKey}}, true},
        {"header, name in lower case", {{"x-velkora-key", kKey}}, true},
        {"cookie", {{"Cookie", "velkora_key=" + kKey}}, true},
        {"cookie among others", {{"Cookie", "a=1; velkora_key=" + kKey + "; b=2"}}, true},
        {"wrong cookie, right header", {{"Cookie", "velkora_key=" + other}, {"X-Velkora-Key", kKey}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The bridge: refused before any command runs.
        const bool inQuery = std::string(c.what) == "the key in the query";
        auto version = send(port, "POST", inQuery ? "/bridge/version?key=" + kKey : "/bridge/version", c.headers);
        ASSERT_TRUE(version) << version.error();
        EXPECT_EQ(version->status, c.admitted ? 200 : 403);
        EXPECT_EQ(version->body, c.admitted ? std::string(kClientVersion) : "forbidden\n");
        EXPECT_EQ(version->header("X-Content-Type-Options"), "nosniff");
        // The relay: no service runs here, so a call that got through answers 502.
        auto me = send(port, "GET", "/api/app/me", c.headers);
        ASSERT_TRUE(me) << me.error();
        EXPECT_EQ(me->status, c.admitted ? 502 : 403);
        EXPECT_EQ(me->header("X-Content-Type-Options"), "nosniff");
        if (c.admitted) {
            EXPECT_EQ(me->header("Content-Security-Policy"), "sandbox; frame-ancestors 'none'");
        }
    }
    // A server built without a key admits nobody.
    const int keyless = serveRoutes("");
    auto r = send(keyless, "POST", "/bridge/version", {{"X-Velkora-Key", ""}, {"Cookie", "velkora_key="}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 403);
}

std::string freshTicket() {
    auto t = launchTickets().issue();
    EXPECT_TRUE(t) << t.error();
    return t.value_or("");
}

TEST(AccessKey, ATicketSetsTheCookieOnceAndThePageNeedsIt) {
    const int port = serveRoutes(kKey);
    const std::string ticket = freshTicket();
    ASSERT_EQ(ticket.size(), 32u);
    auto landing = send(port, "GET", "/?ticket=" + ticket);
    ASSERT_TRUE(landing) << landing.error();
    EXPECT_EQ(landing->status, 303);
    EXPECT_EQ(landing->header("Location"), "/");
    EXPECT_EQ(landing->header("Set-Cookie"), "velkora_key=" + kKey + "; HttpOnly; SameSite=Strict; Path=/");
    EXPECT_EQ(landing->header("Cache-Control"), "no-store");

    auto page = send(port, "GET", "/", {{"Cookie", "velkora_key=" + kKey}});
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("bridge.js"), std::string::npos) << "the interface itself";

    // Without the key every spelling of the page gets the short note instead, and no
    // cookie: a spent ticket, an unknown one, one of another length, and the key
    // itself in the address (which nothing opens with any more).
    const std::string spent = "/?ticket=" + ticket, other = "/?ticket=" + std::string(32, '0');
    const std::string byKey = "/?key=" + kKey, both = "/?key=" + kKey + "&ticket=" + ticket;
    for (const std::string& target : {std::string("/"), std::string("/index.html"), std::string("/%69ndex.html"),
                                      spent, other, byKey, both, std::string("/?ticket="),
                                      std::string("/?a=1&ticket=") + ticket.substr(1), "/?ticket=" + ticket + "0"}) {
        auto note = send(port, "GET", target);
        ASSERT_TRUE(note) << note.error();
        EXPECT_EQ(note->status, 403) << target;
        EXPECT_NE(note->body.find("Откройте VELKORA VPN из её окна или значка в трее"), std::string::npos) << target;
        EXPECT_EQ(note->header("Content-Type"), "text/html; charset=utf-8");
        EXPECT_FALSE(note->header("Set-Cookie")) << target;
    }
    // A ticket further down the query counts like one in front.
    auto later = send(port, "GET", "/?a=1&ticket=" + freshTicket());
    ASSERT_TRUE(later);
    EXPECT_EQ(later->status, 303);

    // The scripts hold nothing of the user's and load as before.
    auto script = send(port, "GET", "/app.js");
    ASSERT_TRUE(script);
    EXPECT_EQ(script->status, 200);
}

TEST(AccessKey, ATicketIsGoodForOneMinuteAndTheOldestGiveWayToAFlood) {
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    LaunchTickets tickets([&] { return now; });
    const http::Handler serve = [](const http::Request&) {
        http::Response r;
        r.set("Content-Type", "text/html; charset=utf-8");
        r.body = "<p>the interface</p>";
        return r;
    };
    auto exchange = [&](const std::string& ticket) {
        http::Request request;
        request.method = "GET";
        request.target = "/?ticket=" + ticket;
        return guardedPage(request, kKey, tickets, serve);
    };
    auto early = tickets.issue(), late = tickets.issue();
    ASSERT_TRUE(early && late);
    EXPECT_NE(*early, *late);
    now += std::chrono::milliseconds(59'999);
    auto inTime = exchange(*early);
    EXPECT_EQ(inTime.status, 303);
    EXPECT_EQ(inTime.header("Set-Cookie"), "velkora_key=" + kKey + "; HttpOnly; SameSite=Strict; Path=/");
    now += std::chrono::milliseconds(1);
    auto expired = exchange(*late);
    EXPECT_EQ(expired.status, 403) << "60 s after it was made";
    EXPECT_NE(expired.body.find("Откройте VELKORA VPN"), std::string::npos);
    EXPECT_FALSE(expired.header("Set-Cookie"));
    now -= std::chrono::seconds(30);
    EXPECT_EQ(exchange(*late).status, 403) << "gone for good once expired";

    // Without a key to give, no ticket opens anything.
    auto keyless = tickets.issue();
    ASSERT_TRUE(keyless);
    http::Request request;
    request.method = "GET";
    request.target = "/?ticket=" + *keyless;
    EXPECT_EQ(guardedPage(request, "", tickets, serve).status, 403);

    std::vector<std::string> flood;
    for (std::size_t i = 0; i <= LaunchTickets::kOutstanding; ++i) flood.push_back(tickets.issue().value_or(""));
    EXPECT_FALSE(tickets.redeem(flood.front())) << "the oldest gave way";
    for (std::size_t i = 1; i < flood.size(); ++i) EXPECT_TRUE(tickets.redeem(flood[i])) << i;
    EXPECT_FALSE(tickets.redeem(flood.back())) << "spent";
}

TEST(AccessKey, OfExchangesThatRaceForOneTicketExactlyOneWins) {
    const int port = serveRoutes(kKey);
    for (int round = 0; round < 5; ++round) {
        const std::string target = "/?ticket=" + freshTicket();
        std::atomic<int> cookies{0}, notes{0};
        std::vector<std::thread> racers;
        for (int i = 0; i < 6; ++i)
            racers.emplace_back([&] {
                auto r = send(port, "GET", target);
                if (r && r->status == 303 && r->header("Set-Cookie")) ++cookies;
                if (r && r->status == 403 && !r->header("Set-Cookie")) ++notes;
            });
        for (auto& t : racers) t.join();
        EXPECT_EQ(cookies.load(), 1) << "round " << round;
        EXPECT_EQ(notes.load(), 5) << "round " << round;
    }
}

TEST(AccessKey, TheLaunchAddressCarriesAFreshTicketAndNeverTheKey) {
    const std::string prefix = "http://127.0.0.1:47321/?ticket=";
    auto a = launchURL(), b = launchURL();
    ASSERT_TRUE(a.starts_with(prefix)) << a;
    ASSERT_TRUE(b.starts_with(prefix)) << b;
    EXPECT_NE(a, b);
    for (const auto& url : {a, b}) {
        auto ticket = url.substr(prefix.size());
        EXPECT_EQ(ticket.size(), 32u);
        EXPECT_EQ(ticket.find_first_not_of("0123456789abcdef"), std::string::npos) << ticket;
    }
    EXPECT_TRUE(launchTickets().redeem(b.substr(prefix.size())));
    EXPECT_TRUE(launchTickets().redeem(a.substr(prefix.size())));
    EXPECT_FALSE(launchTickets().redeem(a.substr(prefix.size())));
}

TEST(AccessKey, EveryKindOfReplyCarriesTheSecurityHeaders) {
    const int port = serveRoutes(kKey);
    const std::vector<http::Header> key{{"X-Velkora-Key", kKey}};
    struct Case {
        const char* method;
        std::string target;
        std::vector<http::Header> headers;
        int status;
        bool page;  // a reply of the "/" route: kept out of frames
    };
    const Case cases[] = {
        {"GET", "/", key, 200, true},
        {"GET", "/app.js", {}, 200, true},
        {"GET", "/nothing-here", {}, 404, true},
        {"GET", "/", {}, 403, true},
        {"GET", "/?ticket=" + freshTicket(), {}, 303, true},
        {"GET", "/?ticket=" + std::string(32, '0'), {}, 403, true},
        {"GET", "/flags/ru.svg", {}, 200, false},
        {"GET", "/flags/none.svg", {}, 404, false},
        {"POST", "/bridge/version", key, 200, false},
        {"POST", "/bridge/nope", key, 404, false},
        {"GET", "/bridge/quit", key, 405, false},
        {"POST", "/bridge/state", {}, 403, false},
        {"GET", "/api/app/me", key, 502, false},
        {"GET", "/", {{"Sec-Fetch-Site", "cross-site"}}, 403, false},
        {"GET", "/", {{"Host", "127.0.0.2:47321"}}, 403, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        auto r = send(port, c.method, c.target, c.headers);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->header("X-Content-Type-Options"), "nosniff");
        if (c.page) {
            EXPECT_EQ(r->header("Content-Security-Policy"), "frame-ancestors 'none'");
            EXPECT_EQ(r->header("X-Frame-Options"), "DENY");
        }
    }
}

TEST(AccessKey, CrossSiteNavigationsAndFramesAreRefusedEvenWithTheCookie) {
    const int port = serveRoutes(kKey);
    const std::string cookie = "velkora_key=" + kKey;
    const std::string ticket = freshTicket();
    for (const std::string& target : {std::string("/"), std::string("/api/app/me"), std::string("/bridge/state"),
                                      "/?ticket=" + ticket})
        for (const char* site : {"cross-site", "same-site"}) {
            auto r = send(port, "GET", target, {{"Cookie", cookie}, {"Sec-Fetch-Site", site}, {"Sec-Fetch-Dest", "iframe"}});
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(r->status, 403) << target << " " << site;
            EXPECT_EQ(r->body, "forbidden\n");
            EXPECT_FALSE(r->header("Set-Cookie"));
        }
    // Refused before the route: the ticket is still good for the window it was made for.
    auto own = send(port, "GET", "/?ticket=" + ticket, {{"Sec-Fetch-Site", "none"}});
    ASSERT_TRUE(own) << own.error();
    EXPECT_EQ(own->status, 303);
}

// Plays both sides of the take-over: the test makes the challenge, the server answers, and
// proofHolds checks the answer with the key the test already knows.
TEST(AccessKey, BuildWithAChallengeIsAnsweredWithAProofAndNothingElseIs) {
    const int port = serveRoutes(kKey);
    auto nonce = makeNonce();
    ASSERT_TRUE(nonce) << nonce.error();
    EXPECT_EQ(nonce->size(), 32u);
    auto build = send(port, "POST", "/bridge/build", {{"X-Velkora-Nonce", *nonce}});
    ASSERT_TRUE(build) << build.error();
    EXPECT_EQ(build->status, 200);
    EXPECT_EQ(build->body, settings::buildStamp);
    auto proof = build->header("X-Velkora-Proof");
    ASSERT_TRUE(proof);
    EXPECT_TRUE(proofHolds(kKey, *nonce, *proof));
    // The same challenge and proof fail under another key, so the proof is bound to the key and
    // not just to the challenge.
    EXPECT_FALSE(proofHolds(std::string(64, 'b'), *nonce, *proof)) << "another user's key";
    EXPECT_EQ(proof->find(kKey), std::string::npos);

    // The challenge opens "build" alone; a malformed one gets no proof.
    for (const char* command : {"/bridge/state", "/bridge/show", "/bridge/quit", "/bridge/paste"}) {
        // The challenge is well formed here, so the refusal comes from the path check in checkKey.
        auto r = send(port, "POST", command, {{"X-Velkora-Nonce", *nonce}});
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->status, 403) << command;
    }
    // In turn: too short, over the limit of 128, the right length but no hexadecimal digits, and
    // empty. Only the missing proof is checked, not the status.
    for (const std::string& bad : {std::string("abc"), std::string(200, 'a'), std::string(32, 'G'), std::string()}) {
        auto r = send(port, "POST", "/bridge/build", {{"X-Velkora-Nonce", bad}});
        ASSERT_TRUE(r) << r.error();
        EXPECT_FALSE(r->header("X-Velkora-Proof")) << bad;
    }
    // 31 good digits and one bad at the end: the length is right, so the whole string has to be
    // looked at.
    EXPECT_FALSE(proofFor(kKey, "0123456789abcdef0123456789abcdeZ"));
    EXPECT_NE(*proofFor(kKey, std::string(32, '1')), *proofFor(kKey, std::string(32, '2')));
}

// Takes the key file through its life: absent, written, replaced, then spoilt by hand in ways
// readInstanceKey has to notice.
TEST(AccessKey, KeyFileIsFreshPrivateAndCheckedWhenRead) {
    test::TempDir dir("access-key");
    auto a = makeInstanceKey(), b = makeInstanceKey();
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(wellFormedKey(*a));
    EXPECT_NE(*a, *b);
    EXPECT_FALSE(readInstanceKey(dir.path())) << "no file yet";
    ASSERT_TRUE(writeInstanceKey(dir.path(), *a));
    EXPECT_EQ(readInstanceKey(dir.path()), *a);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "instance-key").c_str(), &st), 0);
    // The mask drops the file type bits; 0600 is read and write for the owner and nothing for
    // group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_TRUE(writeInstanceKey(dir.path(), *b));
    EXPECT_EQ(readInstanceKey(dir.path()), *b) << "the next run's key replaces the last";
    // In turn: no bytes, 65 bytes because of the newline, 63 bytes, and 64 bytes that are not
    // hexadecimal digits.
    for (const std::string& bad : {std::string(), *a + "\n", a->substr(1), std::string(64, 'Z')}) {
        ASSERT_TRUE(test::writeFile(dir / "instance-key", bad));
        EXPECT_FALSE(readInstanceKey(dir.path())) << bad;
    }
}

}  // namespace
}  // namespace velkora
