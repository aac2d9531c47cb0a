// The web view host in this process: bound functions exist before the page's own
// scripts, their arguments arrive as a JSON array on the window thread, dispatch
// from another thread runs there too, and velkoraResize moves an edge only for
// the codes 10 to 17. The pointer is driven from a second thread through XTest
// while the window's loop runs here.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "desktop/web_view.hpp"
#include "desktop/web_view_linux.hpp"
#include "desktop/window_host_linux.hpp"
#include "tests/desktop/x_session.hpp"
#include "tests/integration/harness/program.hpp"
#include "tests/support/temp_dir.hpp"

namespace velkora::dtest {
namespace {

using namespace std::chrono_literals;

// Three strips over the page: a press in one calls velkoraResize with its code.
// The page reports what it saw of the bindings while it was being parsed.
const char* kPage =
    "data:text/html;charset=utf-8,"
    "<html><body style='margin:0;background:%23000'>"
    "<script>velkoraReport(typeof velkoraResize, typeof velkoraReport, [1, 'два', {x: null}]);</script>"
    "<div style='display:flex;height:100vh'>"
    "<div id=a style='flex:1' onmousedown='velkoraResize(9)'></div>"
    "<div id=b style='flex:1' onmousedown='velkoraResize(18)'></div>"
    "<div id=c style='flex:1' onmousedown='velkoraResize(\"17\")'></div>"
    "<div id=d style='flex:1' onmousedown='velkoraResize(17)'></div>"
    "</div><script>velkoraReport(\"loaded\")</script></body></html>";

TEST(WebViewHost, CompositingIsOffAsWebKitsSwitchSaysOrWithoutARenderNode) {
    struct Case {
        const char* compositingSwitch;
        bool renderNode;
        bool plain;
    } cases[] = {
        {nullptr, true, false}, {nullptr, false, true},  // unset: the GPU decides
        {"1", true, true},      {"", true, true},        // WebKit turns it off for any value but "0"
        {"0", false, false},    {"yes", false, true},
    };
    for (auto& c : cases)
        EXPECT_EQ(drawWithoutCompositing(c.compositingSwitch, c.renderNode), c.plain)
            << (c.compositingSwitch ? c.compositingSwitch : "(unset)") << ", render node " << c.renderNode;
}

TEST(WebViewHost, BindingsDispatchAndOnlyTheEdgeCodesResize) {
    XSession x;
    ASSERT_TRUE(x.ok()) << "no X display: tests/desktop/run starts one";
    test::TempDir dir("webview");
    WebViewOptions o;
    o.dataFolder = dir / "webview";
    o.title = "web view host test";
    o.width = 400;
    o.height = 300;
    auto created = WebView::create(o);
    ASSERT_TRUE(created) << created.error();
    WebView& view = **created;

    const auto windowThread = std::this_thread::get_id();
    std::mutex mu;
    std::vector<std::string> reports;
    bool onWindowThread = true;
    view.bind("velkoraReport", [&](const std::string& args) {
        std::lock_guard lock(mu);
        reports.push_back(args);
        onWindowThread = onWindowThread && std::this_thread::get_id() == windowThread;
    });
    bindWindowControls(view);
    view.navigate(kPage);

    struct Seen {
        Rect start, after9, after18, afterString17, after17;
        bool dispatchedOnWindowThread = false;
        bool loaded = false;
    } seen;
    std::atomic<bool> dispatched{false};
    std::thread driver([&] {
        XSession d;
        seen.loaded = eventually(
            [&] {
                std::lock_guard lock(mu);
                return reports.size() >= 2;
            },
            15s);
        if (!seen.loaded) {
            view.dispatch([&] { view.destroy(); });
            return;
        }
        auto win = d.waitForWindow(o.title, 5s);
        if (!win) {
            view.dispatch([&] { view.destroy(); });
            return;
        }
        std::this_thread::sleep_for(500ms);
        seen.start = d.geometry(*win);
        // Strips of 100 px each; a drag from the middle of each, 40 px right and down.
        auto dragFrom = [&](int strip) {
            auto g = d.geometry(*win);
            d.drag(g.x + strip * 100 + 50, g.y + 150, 40, 30);
            std::this_thread::sleep_for(300ms);
            return d.geometry(*win);
        };
        seen.after9 = dragFrom(0);
        seen.after18 = dragFrom(1);
        seen.afterString17 = dragFrom(2);
        seen.after17 = dragFrom(3);
        view.dispatch([&] {
            seen.dispatchedOnWindowThread = std::this_thread::get_id() == windowThread;
            dispatched = true;
            view.destroy();
        });
    });
    view.run();  // returns once the window is destroyed
    driver.join();

    ASSERT_TRUE(seen.loaded) << "the page never reported";
    ASSERT_GE(reports.size(), 2u);
    EXPECT_EQ(reports[0], R"(["function","function",[1,"два",{"x":null}]])");
    EXPECT_EQ(reports[1], R"(["loaded"])");
    EXPECT_TRUE(onWindowThread);
    EXPECT_TRUE(dispatched);
    EXPECT_TRUE(seen.dispatchedOnWindowThread);
    EXPECT_EQ(seen.after9, seen.start) << "velkoraResize(9) resized";
    EXPECT_EQ(seen.after18, seen.start) << "velkoraResize(18) resized";
    EXPECT_EQ(seen.afterString17, seen.start) << "a code given as text resized";
    // The control: 17 is the bottom-right corner, so the same drag grows the window.
    EXPECT_EQ(seen.after17.x, seen.start.x);
    EXPECT_EQ(seen.after17.width, seen.start.width + 40);
    EXPECT_EQ(seen.after17.height, seen.start.height + 30);
}

}  // namespace
}  // namespace velkora::dtest
