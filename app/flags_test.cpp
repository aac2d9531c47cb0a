/*
 * Pins the exact bytes of the flag replies by sending requests through serveFlag and comparing
 * status, body and headers. One test walks the whole table, one checks that the extension is
 * optional, and one lists targets that must miss. Because bodies are compared as text, a change in
 * attribute order, number formatting or element order fails here even if the picture looks the
 * same.
 */
#include "app/flags.hpp"

#include <gtest/gtest.h>

#include "tests/support/requests.hpp"

namespace velkora {
namespace {

using fixtures::get;

// Written out again because the constant in flags.cpp has internal linkage; a change to the
// opening tag has to be made in both places.
constexpr std::string_view kOpen = R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 30 20">)";

// The expected elements are literal text rather than calls to the drawing helpers, so an error in
// a helper cannot hide by appearing on both sides of the comparison.
TEST(Flags, ExactImages) {
    struct Case {
        const char* code;
        std::string_view body;
    } cases[] = {
        {"fi", R"(<rect width="30" height="20" fill="#fff"/><rect x="8" width="5" height="20" fill="#003580"/><rect y="7.5" width="30" height="5" fill="#003580"/>)"},
        {"se", R"(<rect width="30" height="20" fill="#006aa7"/><rect x="9" width="3.5" height="20" fill="#fecc00"/><rect y="8.25" width="30" height="3.5" fill="#fecc00"/>)"},
        {"ch", R"(<rect width="30" height="20" fill="#d52b1e"/><rect x="13" y="4" width="4" height="12" fill="#fff"/><rect x="9" y="8" width="12" height="4" fill="#fff"/>)"},
        {"pl", R"(<rect width="30" height="10" fill="#fff"/><rect y="10" width="30" height="10" fill="#dc143c"/>)"},
        {"gb", R"(<rect width="30" height="20" fill="#012169"/><path d="M0,0 30,20 M30,0 0,20" stroke="#fff" stroke-width="4"/><path d="M0,0 30,20 M30,0 0,20" stroke="#c8102e" stroke-width="1.6"/><path d="M15,0 v20 M0,10 h30" stroke="#fff" stroke-width="6"/><path d="M15,0 v20 M0,10 h30" stroke="#c8102e" stroke-width="3.6"/>)"},
        {"de", R"(<rect width="30" height="6.67" fill="#000"/><rect y="6.67" width="30" height="6.67" fill="#dd0000"/><rect y="13.33" width="30" height="6.67" fill="#ffce00"/>)"},
        {"nl", R"(<rect width="30" height="6.67" fill="#ae1c28"/><rect y="6.67" width="30" height="6.67" fill="#fff"/><rect y="13.33" width="30" height="6.67" fill="#21468b"/>)"},
        {"at", R"(<rect width="30" height="6.67" fill="#c8102e"/><rect y="6.67" width="30" height="6.67" fill="#fff"/><rect y="13.33" width="30" height="6.67" fill="#c8102e"/>)"},
        {"ru", R"(<rect width="30" height="6.67" fill="#fff"/><rect y="6.67" width="30" height="6.67" fill="#0039a6"/><rect y="13.33" width="30" height="6.67" fill="#d52b1e"/>)"},
        {"fr", R"(<rect width="10" height="20" fill="#002395"/><rect x="10" width="10" height="20" fill="#fff"/><rect x="20" width="10" height="20" fill="#ed2939"/>)"},
        {"it", R"(<rect width="10" height="20" fill="#009246"/><rect x="10" width="10" height="20" fill="#fff"/><rect x="20" width="10" height="20" fill="#ce2b37"/>)"},
        {"us", R"(<rect width="30" height="20" fill="#b22234"/><rect y="1.54" width="30" height="1.54" fill="#fff"/><rect y="4.62" width="30" height="1.54" fill="#fff"/><rect y="7.69" width="30" height="1.54" fill="#fff"/><rect y="10.77" width="30" height="1.54" fill="#fff"/><rect y="13.85" width="30" height="1.54" fill="#fff"/><rect y="16.92" width="30" height="1.54" fill="#fff"/><rect width="13" height="10.8" fill="#3c3b6e"/>)"},
    };
    // Ties the list to the table: a flag added without a case here fails on the count, and a code
    // missing from the table fails in the loop with a 404.
    EXPECT_EQ(flagTable().size(), std::size(cases));
    for (const auto& c : cases) {
        auto res = serveFlag(get(std::string("/flags/") + c.code + ".svg"));
        // EXPECT rather than ASSERT lets the loop go on after a failure, and the streamed code
        // tells which flag was wrong.
        EXPECT_EQ(res.status, 200) << c.code;
        EXPECT_EQ(res.body, std::string(kOpen) + std::string(c.body) + "</svg>") << c.code;
        EXPECT_EQ(res.header("Content-Type"), "image/svg+xml");
        EXPECT_EQ(res.header("Cache-Control"), "max-age=86400");
    }
}

TEST(Flags, WithoutExtension) {
    // Both forms reduce to "de", so they must find the same entry and give identical bodies.
    auto a = serveFlag(get("/flags/de.svg")), b = serveFlag(get("/flags/de"));
    EXPECT_EQ(b.status, 200);
    EXPECT_EQ(a.body, b.body);
    EXPECT_EQ(b.header("Content-Type"), "image/svg+xml");
}

TEST(Flags, MissesAre404) {
    // Lookup is case-sensitive and needs the whole remainder to match, so "DE", "deu", "de/",
    // "a/de" and "de.png" all miss. Both "/flags/" and "/flags/.svg" reduce to an empty code,
    // which has no entry. In "de.svg.svg" only the last suffix is removed, leaving "de.svg".
    for (const char* target : {"/flags/DE.svg", "/flags/De", "/flags/xx.svg", "/flags/", "/flags/.svg",
                               "/flags/de.svg.svg", "/flags/de.png", "/flags/a/de.svg", "/flags/de/", "/flags/deu"}) {
        auto res = serveFlag(get(target));
        EXPECT_EQ(res.status, 404) << target;
        EXPECT_EQ(res.body, "404 page not found\n") << target;
    }
}

}  // namespace
}  // namespace velkora
