// What the window lets in and what it hands to the system: pages of its own origin
// only, links the system's handler gets as one unambiguous address, and a fresh
// ticket for a window shown again whose page found no sign-in.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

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

TEST(WindowLinks, PagesElsewhereGoOutsideOnlyWhenFollowedWebAddresses) {
    const std::string own = interfaceOrigin();
    constexpr auto load = PageRoute::load, outside = PageRoute::openOutside, drop = PageRoute::drop;
    struct Case {
        const char* url;
        bool newWindow;
        bool followed;
        PageRoute route;
    } cases[] = {
        {"http://127.0.0.1:47321/?key=abc", false, false, load},
        {"http://127.0.0.1:47321/help", false, true, load},
        {"https://example.test/help", false, true, outside},
        {"https://example.test/help", false, false, drop},  // a script or a frame: stopped only
        {"http://127.0.0.1:47321@example.test/", false, true, outside},
        {"tg://resolve?domain=velkora_bot", false, true, drop},
        {"file:///etc/passwd", false, true, drop},
        {"javascript:alert(1)", false, true, drop},
        {"https://example.test/new", true, false, outside},
        {"http://127.0.0.1:47321/", true, false, outside},  // never a second window inside
        {"mailto:a@example.test", true, true, drop},
        {"", true, true, drop},
    };
    for (const auto& c : cases)
        EXPECT_EQ(routePage(c.url, own, c.newWindow, c.followed), c.route)
            << c.url << (c.newWindow ? " (new window)" : "") << (c.followed ? " (followed)" : "");
    EXPECT_EQ(routePage("https://example.test/", "", false, false), PageRoute::load) << "no origin: anywhere";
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

// A view that only remembers where it stands and where it was sent.
class FakeView final : public WebView {
public:
    std::string at;
    std::vector<std::string> sent;
    void* nativeHandle() override { return nullptr; }
    void setMinSize(int, int) override {}
    bool bind(const std::string&, std::function<void(const std::string&)>) override { return true; }
    void dispatch(std::function<void()> fn) override { fn(); }
    void navigate(const std::string& url) override { sent.push_back(url); }
    std::string address() override { return at; }
    void run() override {}
    void destroy() override {}
};

TEST(WindowLinks, AWindowShownAgainAtASpentOrLateTicketGetsAFreshOne) {
    const std::string prefix = "http://127.0.0.1:47321/?ticket=";
    auto pending = launchTickets().issue(), spent = launchTickets().issue();
    ASSERT_TRUE(pending && spent);
    ASSERT_TRUE(launchTickets().redeem(*spent));
    struct Case {
        std::string at;
        bool fresh;
    } cases[] = {
        {"http://127.0.0.1:47321/", false},              // signed in
        {prefix + *pending, false},                      // still on its way
        {"", false},                                     // nothing loaded yet
        {"https://t.me/velkora_support", false},         // not ours at all
        {prefix + *spent, true},                         // the note page of a spent ticket
        {prefix + std::string(32, '0'), true},           // one that ran out (or never was)
    };
    for (const auto& c : cases) {
        FakeView view;
        view.at = c.at;
        signInAgainIfNeeded(view);
        ASSERT_EQ(view.sent.size(), c.fresh ? 1u : 0u) << c.at;
        if (!c.fresh) continue;
        const auto& url = view.sent.front();
        ASSERT_TRUE(url.starts_with(prefix)) << url;
        EXPECT_TRUE(launchTickets().redeem(url.substr(prefix.size()))) << "a ticket the server takes";
    }
    EXPECT_TRUE(launchTickets().redeem(*pending)) << "the one on its way was left to its page";
}

// The start's activation token reaches the next show once; anything a compositor
// could not take as a token (or a stray header) is dropped, not passed on.
TEST(WindowShowToken, KeptForTheNextShowOnlyAndOnlyWhenPrintable) {
    int calls = 0;
    setShowHook([&] { ++calls; });
    struct Case {
        std::string sent, kept;
    } cases[] = {
        {"", ""},
        {"sway-7f3a_1", "sway-7f3a_1"},
        {std::string(256, 'a'), std::string(256, 'a')},
        {std::string(257, 'a'), ""},
        {"two words", ""},
        {"tok\nX-Header: 1", ""},
        {"токен", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sent.substr(0, 20));
        EXPECT_TRUE(callShowHook(c.sent));
        EXPECT_EQ(takeActivationToken(), c.kept);
        EXPECT_EQ(takeActivationToken(), "");  // once
    }
    // A show without a token clears one that a previous show left.
    callShowHook("old-token");
    callShowHook();
    EXPECT_EQ(takeActivationToken(), "");
    EXPECT_EQ(calls, 9);
    setShowHook(nullptr);
    EXPECT_FALSE(callShowHook("late"));
}

}  // namespace
}  // namespace velkora
