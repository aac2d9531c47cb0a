// What the window lets in and what it hands to the system: pages of its own origin
// only, and links the system's handler gets as one unambiguous address.
#include <gtest/gtest.h>

#include "desktop/web_view.hpp"
#include "desktop/window_host.hpp"

namespace velkora {
namespace {

TEST(WindowLinks, OnlyPagesOfTheInterfaceOriginAreItsOwn) {
    const std::string origin = interfaceOrigin();
    EXPECT_EQ(origin, "http://127.0.0.1:47321");
    struct Case {
        const char* url;
        bool own;
    } cases[] = {
        {"http://127.0.0.1:47321/", true},
        {"http://127.0.0.1:47321/?key=abc", true},
        {"http://127.0.0.1:47321/index.html#top", true},
        {"http://127.0.0.1:47321", true},
        {"http://127.0.0.1:473210/", false},
        {"http://127.0.0.1:47321@evil.example/", false},
        {"http://127.0.0.1:47321.evil.example/", false},
        {"https://127.0.0.1:47321/", false},
        {"http://localhost:47321/", false},
        {"http://127.0.0.1:47322/", false},
        {"https://t.me/velkora_support", false},
        {"about:blank", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(sameOrigin(c.url, origin), c.own) << c.url;
    EXPECT_FALSE(sameOrigin("http://127.0.0.1:47321/", "")) << "no origin is nobody's";
}

TEST(WindowLinks, TheSystemHandlerGetsOnlyCheckedLinks) {
    struct Case {
        const char* url;
        bool safe;
    } cases[] = {
        {"https://example.test/a?b=1&c=2#top", true},
        {"http://example.test/", true},
        {"tg://resolve?domain=velkora_bot", true},
        {"https://example.test/a b", false},
        {"https://example.test/a\"b", false},
        {"https://example.test/a'b", false},
        {"https://example.test/a`b", false},
        {"https://example.test/\tx", false},
        {"https://example.test/\nx", false},
        {"https://example.test/\x7f", false},
        {"https://", false},
        {"https:///etc/passwd", false},
        {"HTTPS://example.test/", false},
        {"file:///C:/Windows/system32/calc.exe", false},
        {"javascript:alert(1)", false},
        {"mailto:a@example.test", false},
        {"\"https://example.test/\" --flag", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(shellSafeLink(c.url), c.safe) << c.url;
}

}  // namespace
}  // namespace velkora
