/*
 * Checks which requests the local server's access guard admits, which route a path falls to, and
 * what an error reply contains. The guard tests build a request from a header list, pass it to
 * localOnly and compare the verdict with a table. They leave the port argument out, so the 47321
 * in the tables has to equal kLocalPort. The routing test fills a router with handlers that answer
 * with their own name, so the reply body tells which route won.
 */
#include <gtest/gtest.h>

#include "app/router.hpp"

using velkora::http::Header;
using velkora::http::Request;

namespace {
// The guard reads headers alone, so method and target are just plausible filler. The list keeps
// its order and its duplicates, which the repeated Origin cases rely on.
Request withHeaders(std::vector<Header> headers) {
    Request r;
    r.method = "POST";
    r.target = "/bridge/version";
    r.headers = std::move(headers);
    return r;
}
}  // namespace

TEST(Guard, HostMustBeALoopbackNameOfThisPortByteForByte) {
    struct Case {
        const char* host;
        bool admitted;
    } cases[] = {
        {"127.0.0.1:47321", true},   {"localhost:47321", true},  {"127.0.0.2:47321", false},
        {"LOCALHOST:47321", false},  {"Localhost:47321", false}, {"localhost", false},
        {"127.0.0.1", false},        {"[::1]:47321", false},     {"127.0.0.1:47322", false},
        {"127.0.0.1:473210", false}, {" 127.0.0.1:47321", false}, {"evil.example:47321", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(velkora::localOnly(withHeaders({{"Host", c.host}})), c.admitted) << c.host;
    // A missing Host is read as an empty string, which equals neither accepted name.
    EXPECT_FALSE(velkora::localOnly(withHeaders({}))) << "no Host at all";
}

TEST(Guard, OriginMustBeAbsentEmptyOrThisServersOwn) {
    struct Case {
        const char* origin;
        bool admitted;
    } cases[] = {
        {"", true},
        {"http://127.0.0.1:47321", true},
        {"http://localhost:47321", true},
        // Pages of other local ports are refused like any other site.
        {"http://localhost:3000", false},
        {"http://127.0.0.1:47322", false},
        {"http://127.0.0.1:", false},
        {"http://127.0.0.1:47321/", false},
        {"http://127.0.0.1:473210", false},
        {"http://localhost:47321.evil.example", false},
        {"https://127.0.0.1:47321", false},
        {"https://evil.example", false},
        {"null", false},
        {"HTTP://127.0.0.1:47321", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(velkora::localOnly(withHeaders({{"Host", "127.0.0.1:47321"}, {"Origin", c.origin}})), c.admitted)
            << c.origin;
    EXPECT_TRUE(velkora::localOnly(withHeaders({{"Host", "localhost:47321"}})));
    // Only the first Origin header counts.
    EXPECT_TRUE(velkora::localOnly(
        withHeaders({{"Host", "127.0.0.1:47321"}, {"origin", ""}, {"Origin", "https://evil.example"}})));
    // The same pair in reverse order: the foreign origin now comes first and decides, and the
    // empty one after it doesn't rescue the request.
    EXPECT_FALSE(velkora::localOnly(
        withHeaders({{"Host", "127.0.0.1:47321"}, {"Origin", "https://evil.example"}, {"Origin", ""}})));
}

TEST(Guard, RequestsFromOtherSitesAreRefusedOnEveryRoute) {
    struct Case {
        const char* site;  // nullptr: no Sec-Fetch-Site at all
        bool admitted;
    } cases[] = {
        {nullptr, true},          {"same-origin", true}, {"none", true},
        {"cross-site", false},    {"same-site", false},  {"", false},
        {"Same-Origin", false},
    };
    // Navigations and frames carry no Origin: the browser's own word is what tells.
    for (const char* target : {"/", "/api/app/me", "/bridge/state", "/flags/ru.svg"})
        for (const auto& c : cases) {
            // Host is valid and Origin absent, so the verdict rests on Sec-Fetch-Site alone.
            auto r = withHeaders({{"Host", "127.0.0.1:47321"}});
            r.target = target;
            // An empty value still adds the header, and the guard refuses it; unlike Origin, empty
            // is not the same as absent here.
            if (c.site) r.headers.push_back({"Sec-Fetch-Site", c.site});
            EXPECT_EQ(velkora::localOnly(r), c.admitted) << target << " " << (c.site ? c.site : "(none)");
        }
}

TEST(Router, LongestPrefixWinsAndSlashTakesTheRest) {
    velkora::Router router;
    // The returned handler holds its own copy of the name, because the router keeps it after this
    // call has ended.
    auto named = [](std::string name) {
        return [name](const Request&) {
            velkora::http::Response r;
            r.body = name;
            return r;
        };
    };
    // Registered in the program's order; the order must not matter for the match.
    router.handleStream("/api/app/", [](velkora::http::Exchange&) {});
    router.handle("/bridge/", named("bridge"));
    router.handle("/flags/", named("flags"));
    router.handle("/", named("ui"));
    // Registered after the shorter "/flags/" and "/", so taking the first match would fail:
    // "/flags/big/ru.svg" fits prefixes of 1, 7 and 11 characters, and 11 wins.
    router.handle("/flags/big/", named("big flags"));

    auto which = [&](std::string_view path) -> std::string {
        auto m = router.match(path);
        if (m.stream) return "relay";
        if (!m.handler) return "none";
        // The pointer leads into the router's own route list, so it is used at once, before
        // another registration could move the routes.
        return (*m.handler)(Request{}).body;
    };
    struct Case {
        const char* path;
        const char* route;
    } cases[] = {
        {"/api/app/me", "relay"},      {"/api/app/", "relay"},   {"/api/app", "ui"},
        {"/api/", "ui"},               {"/bridge/state", "bridge"}, {"/bridge/", "bridge"},
        {"/bridge", "ui"},             {"/bridgex/state", "ui"}, {"/flags/ru.svg", "flags"},
        {"/flags/big/ru.svg", "big flags"}, {"/", "ui"},        {"/index.html", "ui"},
        {"", "none"},                  {"*", "none"},
    };
    // "/api/app" lacks the final slash of "/api/app/" and falls to "/", while "" and "*" don't
    // begin with a slash and match nothing.
    for (const auto& c : cases) EXPECT_EQ(which(c.path), c.route) << c.path;

    // With no "/" route to catch the rest, an unmatched path leaves both pointers null, and a
    // caller has to test for that before calling through either.
    velkora::Router bare;
    bare.handle("/bridge/", named("bridge"));
    EXPECT_EQ(bare.match("/index.html").handler, nullptr);
    EXPECT_EQ(bare.match("/index.html").stream, nullptr);
}

TEST(ErrorReply, StatusPlainTextAndMessageWithLineBreak) {
    auto r = velkora::http::errorReply(404, "404 page not found");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "404 page not found\n");
    ASSERT_EQ(r.headers.size(), 1u);  // nosniff and the rest come with every reply
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    auto f = velkora::forbidden();
    EXPECT_EQ(f.status, 403);
    EXPECT_EQ(f.body, "forbidden\n");
}
