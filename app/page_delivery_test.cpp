#include "app/page_delivery.hpp"

#include <gtest/gtest.h>

#include "tests/support/requests.hpp"

#include <fstream>
#include <optional>
#include "embedded/ui_app_js.hpp"
#include "velkora/build_settings.hpp"
#include <sstream>

namespace velkora {
namespace {

using fixtures::get;

// Counts matches that do not overlap, because the search goes on after the whole needle: "aa" is
// found once in "aaa". The needle must not be empty, or the position would not advance and the
// loop would not end.
std::size_t count(std::string_view hay, std::string_view needle) {
    std::size_t n = 0;
    for (auto at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + needle.size())) ++n;
    return n;
}

// The Cache-Control the reply goes out with, once the server has added the
// headers every reply carries.
std::optional<std::string> sentCacheControl(const http::Response& res) {
    http::Response sent;
    sent.headers = http::withReplyHeaders(res.headers, http::Author::Program);
    auto value = sent.header("Cache-Control");
    return value ? std::optional<std::string>(*value) : std::nullopt;
}

// Binary mode keeps line ends as they are on disk, which the byte comparisons below rely on. A
// file that cannot be opened gives an empty string and no error.
std::string readSource(const std::string& rel) {
    std::ifstream in(std::string(VELKORA_SOURCE_DIR) + "/" + rel, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Only whole phrases count: "без телефона" has the word for phone but none of the three phrases,
// and the last row stops one letter short of a phrase, so both come back unchanged.
TEST(DeviceWording, ReplacesEveryOccurrenceInOnePass) {
    struct Case {
        std::string_view in, out;
    } cases[] = {
        {"", ""},
        {"без телефона", "без телефона"},
        {"Вход на другом телефоне", "Вход на другом устройстве"},
        {"если потеряете телефон или код", "если потеряете устройство или код"},
        {"войти на новом телефоне или", "войти на новом устройстве или"},
        {"Вход на другом телефоне|потеряете телефон|на новом телефоне|Вход на другом телефоне",
         "Вход на другом устройстве|потеряете устройство|на новом устройстве|Вход на другом устройстве"},
        // The first pair wins where it starts; the replacement is not scanned again.
        {"Вход на другом телефонена новом телефоне", "Вход на другом устройствена новом устройстве"},
        {"потеряете телефо", "потеряете телефо"},
    };
    for (const auto& c : cases) EXPECT_EQ(deviceWording(c.in), c.out) << c.in;
}

// A small page set where the order of the rewrites shows in the result.
PageSet fixture() {
    // Static because PageSet stores views, not copies: the bytes must outlive the set that this
    // function returns.
    static const std::string page =
        "<html><head><title>x</title></head><body><p>Вход на другом телефоне</p>"
        "<script src=\"app.js\"></script></body></html>";
    PageSet s;
    // The API constant stands twice in app.js to show that one occurrence is replaced. The phone
    // wording in bridge.js must survive, while the one in bare.html must change.
    s.files = {{"index.html", page},
               {"app.js", "const API = \"https://svc.example/api/app\";\nlet t = 'потеряете телефон';\n"
                          "const API = \"https://svc.example/api/app\";"},
               {"bridge.js", "// потеряете телефон\n"},
               {"bare.html", "<p>на новом телефоне</p>"},
               {"logo.png", "\x89PNG"}};
    // The style block carries a phone wording, an app tag and a body tag: each must
    // come through untouched, because it is inserted after those rewrites ran.
    s.styleBlock = "<style>/* потеряете телефон <script src=\"app.js\"></script> */</style></head>";
    // The bar has a phone wording of its own, which must stay while the same words in the page's
    // paragraph change.
    s.bodyBlock = "<body><div id=\"wbar\">Вход на другом телефоне</div>";
    s.serviceOrigin = "https://svc.example";
    return s;
}

TEST(ServePage, HtmlRewritesInOrder) {
    auto pages = fixture();
    auto res = servePage(pages, get("/index.html"));
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body,
              "<html><head><title>x</title><style>/* потеряете телефон <script src=\"app.js\"></script> */</style></head>"
              "<body><div id=\"wbar\">Вход на другом телефоне</div><p>Вход на другом устройстве</p>"
              "<script src=\"bridge.js\"></script><script src=\"app.js\"></script></body></html>");
    EXPECT_EQ(res.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(sentCacheControl(res), "no-store");
}

// The style block is inserted before the body tag is looked for, so the first "<body>" is the one
// in the style comment, and the bar ends up ahead of "</head>".
TEST(ServePage, BodyAnchorInsideStyleBlockIsTheOneReplaced) {
    auto pages = fixture();
    pages.styleBlock = "<style>/*<body>*/</style></head>";
    auto res = servePage(pages, get("/"));
    EXPECT_EQ(count(res.body, "<div id=\"wbar\">"), 1u);
    EXPECT_LT(res.body.find("<div id=\"wbar\">"), res.body.find("</head>"));
}

// This page has no head, body or script tag to anchor on, yet the wording is still changed and the
// type still set.
TEST(ServePage, AbsentAnchorsChangeNothingAndLaterStepsStillRun) {
    auto pages = fixture();
    auto res = servePage(pages, get("/bare.html"));
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "<p>на новом устройстве</p>");
    EXPECT_EQ(res.header("Content-Type"), "text/html; charset=utf-8");
}

TEST(ServePage, AppScriptGetsRelativeApiOnceAndDeviceWording) {
    auto pages = fixture();
    auto res = servePage(pages, get("/app.js"));
    EXPECT_EQ(res.body,
              "const API = \"/api/app\";\nlet t = 'потеряете устройство';\n"
              "const API = \"https://svc.example/api/app\";");
    EXPECT_EQ(res.header("Content-Type"), "application/javascript; charset=utf-8");
    EXPECT_EQ(sentCacheControl(res), "no-store");

    // Another origin in the constant is left as it is.
    pages.serviceOrigin = "https://svc.example/";
    EXPECT_NE(servePage(pages, get("/app.js")).body.find("https://svc.example/api/app"), std::string::npos);
}

TEST(ServePage, OtherScriptsAndFilesAsStored) {
    auto pages = fixture();
    auto js = servePage(pages, get("/bridge.js"));
    EXPECT_EQ(js.body, "// потеряете телефон\n");
    EXPECT_EQ(js.header("Content-Type"), "application/javascript; charset=utf-8");
    auto png = servePage(pages, get("/logo.png"));
    EXPECT_EQ(png.status, 200);
    EXPECT_EQ(png.body, "\x89PNG");
    EXPECT_FALSE(png.header("Content-Type"));
    EXPECT_EQ(sentCacheControl(png), "no-store");
}

// Names must match exactly after decoding: case counts, dot segments and doubled slashes are not
// tidied up, and no directory prefix is accepted. A broken escape, a lone percent sign and an
// encoded zero byte give the same plain 404.
TEST(ServePage, UnknownNamesAre404) {
    auto pages = fixture();
    for (const char* target : {"/index.htm", "/INDEX.HTML", "/ui/index.html", "/ui/ui/app.js", "/./index.html",
                               "/../index.html", "/app.js/", "/x/../app.js", "//index.html", "/%zzindex.html",
                               "/index.html%", "/index.html%00"}) {
        auto res = servePage(pages, get(target));
        EXPECT_EQ(res.status, 404) << target;
        EXPECT_EQ(res.body, "404 page not found\n") << target;
        EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8") << target;
    }
}

// The escape %61 is the letter a, so the first target names app.js. The query plays no part in
// finding the file, even for the root.
TEST(ServePage, PathIsDecodedAndQueryIgnored) {
    auto pages = fixture();
    EXPECT_EQ(servePage(pages, get("/%61pp.js")).status, 200);
    EXPECT_EQ(servePage(pages, get("/app.js?v=2")).status, 200);
    EXPECT_EQ(servePage(pages, get("/?x=1")).body, servePage(pages, get("/index.html")).body);
}

// The real embedded pages of this build.
TEST(ServeUI, EmbeddedPage) {
    auto root = serveUI(get("/"));
    auto page = serveUI(get("/index.html"));
    ASSERT_EQ(root.status, 200);
    EXPECT_EQ(root.body, page.body);
    // One match for the two tags side by side shows that the bridge is loaded directly before the
    // page's script and is not inserted twice.
    EXPECT_EQ(count(root.body, "<script src=\"bridge.js\"></script><script src=\"app.js\"></script>"), 1u);
    EXPECT_EQ(count(root.body, "</style></head>"), 1u);
    // The line break comes from the stored page: the style block ends with the head's closing tag
    // and the body block begins with the body tag, and they replace the tags on either side of it.
    EXPECT_NE(root.body.find("</style></head>\n<body><div id=\"wbar\">"), std::string::npos);
    for (std::string_view phone : {"Вход на другом телефоне", "потеряете телефон", "на новом телефоне"})
        EXPECT_EQ(root.body.find(phone), std::string::npos) << phone;
    EXPECT_NE(root.body.find("Вход на другом устройстве"), std::string::npos);
    EXPECT_NE(root.body.find("потеряете устройство"), std::string::npos);
}

TEST(ServeUI, EmbeddedScripts) {
    auto app = serveUI(get("/app.js"));
    ASSERT_EQ(app.status, 200);
    EXPECT_EQ(count(app.body, "const API = \"/api/app\";"), 1u);
    EXPECT_EQ(count(app.body, "/api/app\";"), 1u);  // no absolute address left behind
    for (std::string_view phone : {"Вход на другом телефоне", "потеряете телефон", "на новом телефоне"})
        EXPECT_EQ(app.body.find(phone), std::string::npos) << phone;
    // The bridge script has to arrive byte for byte as it is in the source tree.
    EXPECT_EQ(serveUI(get("/bridge.js")).body, readSource("ui/bridge.js"));
    EXPECT_EQ(serveUI(get("/index.htm")).status, 404);
}

// The build writes its settings into app.js; nothing else in the script may change.
TEST(ServeUI, StoredAppScriptDiffersFromSourceOnlyInSettings) {
    std::string source = readSource("ui/app.js");
    // An unreadable file reads as empty, so this reports it before the searches for the setting
    // names.
    ASSERT_FALSE(source.empty());
    for (auto [name, value] : {std::pair<std::string_view, std::string_view>{"@VELKORA_SERVICE_ORIGIN@", settings::serviceOrigin},
                               {"@VELKORA_SUPPORT_URL@", settings::supportUrl},
                               {"@VELKORA_PROMO_CODE@", settings::promoCode}}) {
        // Only the first occurrence of a name is filled in here; a second one would stay in the
        // expected text as it is.
        auto at = source.find(name);
        ASSERT_NE(at, std::string::npos) << name;
        source.replace(at, name.size(), value);
    }
    // Compares the stored bytes directly, since serveUI would also apply its rewrites and hide
    // what the build itself changed.
    EXPECT_EQ(embedded::ui_app_js(), source);
    EXPECT_NE(source.find("const API = \"" + std::string(settings::serviceOrigin) + "/api/app\";"), std::string::npos);
}

// The blocks replace the page's own tags, so they must bring those tags back. Without them the
// served page would lose the end of its head or the start of its body.
TEST(ChromeBlocks, KeepTheirAnchors) {
    const auto& pages = embeddedPages();
    EXPECT_TRUE(pages.styleBlock.starts_with("<style>"));
    EXPECT_TRUE(pages.styleBlock.ends_with("</style></head>"));
    EXPECT_TRUE(pages.bodyBlock.starts_with("<body>"));
    EXPECT_EQ(count(pages.styleBlock, "</head>"), 1u);
}

}  // namespace
}  // namespace velkora
