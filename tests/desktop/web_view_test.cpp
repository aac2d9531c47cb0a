// The web view host in this process: bound functions exist before the page's own
// scripts, their arguments arrive as a JSON array on the window thread, dispatch
// from another thread runs there too, and velkoraResize moves an edge only for
// the codes 10 to 17. The pointer is driven from a second thread through XTest
// while the window's loop runs here.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include <gtk/gtk.h>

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

// A web site on a port of its own: answers every request with what `answer` gives
// for its path, and notes each path asked for.
class TinySite {
public:
    using Answer = std::function<std::pair<std::string, std::string>(const std::string& path)>;  // type, body
    explicit TinySite(Answer answer) : answer_(std::move(answer)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0) return;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { loop(); });
    }
    ~TinySite() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
    }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<std::string> paths() {
        std::lock_guard lock(mu_);
        return paths_;
    }

private:
    void loop() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) != 1) continue;
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::string head;
            char buf[4096];
            while (head.find("\r\n\r\n") == std::string::npos) {
                pollfd q{c, POLLIN, 0};
                if (::poll(&q, 1, 2000) != 1) break;
                auto n = ::read(c, buf, sizeof buf);
                if (n <= 0) break;
                head.append(buf, static_cast<std::size_t>(n));
            }
            auto first = head.substr(0, head.find("\r\n"));
            auto sp = first.find(' ');
            std::string path = sp == std::string::npos ? "" : first.substr(sp + 1, first.find(' ', sp + 1) - sp - 1);
            {
                std::lock_guard lock(mu_);
                paths_.push_back(path);
            }
            auto [type, body] = answer_(path);
            std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
            (void)!::write(c, reply.data(), reply.size());
            ::close(c);
        }
    }
    Answer answer_;
    int fd_ = -1, port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mu_;
    std::vector<std::string> paths_;
};

TEST(WebViewHost, KeepsToItsOwnOriginAndSendsWebLinksElsewhereOutside) {
    XSession x;
    ASSERT_TRUE(x.ok()) << "no X display: tests/desktop/run starts one";
    TinySite other([](const std::string&) { return std::pair<std::string, std::string>{"text/html", "<p>other</p>"}; });
    std::string otherOrigin = other.origin();
    // Three bands the test clicks: a link to another site, a link that opens a new
    // window, and a band that reports where the page is. Scripts, a frame and a
    // download try to lead the window away on their own meanwhile.
    TinySite own([&](const std::string& path) -> std::pair<std::string, std::string> {
        if (path == "/file") return {"application/octet-stream", std::string(64, 'x')};
        if (path != "/") return {"text/html", "<p>elsewhere</p>"};
        const std::string band = "display:block;height:100px;margin:0";
        return {"text/html",
                "<html><body style='margin:0'>"
                "<a id=l style='" + band + "' href='" + otherOrigin + "/link'>l</a>"
                "<a id=n style='" + band + "' href='https://example.test/new' target=_blank>n</a>"
                "<div style='" + band + "' onclick=\"velkoraReport('end', location.href)\">e</div>"
                "<iframe style='height:1px' src='" + otherOrigin + "/frame'></iframe>"
                "<script>"
                "var away = ['file:///etc/passwd', '/file', 'about:blank', '" + otherOrigin + "/script'], i = 0;"
                "(function next(){ if (i < away.length) { location.href = away[i++]; setTimeout(next, 200); }"
                " else velkoraReport('ready', location.href); })();"
                "</script></body></html>"};
    });
    test::TempDir dir("webview-origin");
    WebViewOptions o;
    o.dataFolder = dir / "webview";
    o.title = "web view origin test";
    o.width = 400;
    o.height = 400;
    o.ownOrigin = own.origin();
    std::mutex mu;
    std::vector<std::string> outside, reports;
    o.openOutside = [&](const std::string& url) {
        std::lock_guard lock(mu);
        outside.push_back(url);
    };
    auto created = WebView::create(o);
    ASSERT_TRUE(created) << created.error();
    WebView& view = **created;
    view.bind("velkoraReport", [&](const std::string& args) {
        std::lock_guard lock(mu);
        reports.push_back(args);
    });
    view.navigate(own.origin() + "/");
    std::thread driver([&] {
        XSession d;
        auto count = [&](const std::vector<std::string>& v, std::size_t n) {
            return eventually([&] { std::lock_guard lock(mu); return v.size() >= n; }, 15s);
        };
        auto win = d.waitForWindow(o.title, 15s);
        if (win && count(reports, 1)) {
            auto g = d.geometry(*win);
            d.click(g.x + 100, g.y + 50);   // the link to the other site
            count(outside, 1);
            d.click(g.x + 100, g.y + 150);  // the link that opens a new window
            count(outside, 2);
            d.click(g.x + 100, g.y + 250);  // where is the page now?
            count(reports, 2);
        }
        view.dispatch([&] { view.destroy(); });
    });
    view.run();
    driver.join();

    const std::string here = own.origin() + "/";
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0], "[\"ready\",\"" + here + "\"]");
    EXPECT_EQ(reports[1], "[\"end\",\"" + here + "\"]") << "the window left its page";
    EXPECT_EQ(outside, (std::vector<std::string>{otherOrigin + "/link", "https://example.test/new"}))
        << "followed web links go outside; the frame, the scripts and the file address do not";
    EXPECT_TRUE(other.paths().empty()) << "the window itself fetched from the other site";
    auto asked = own.paths();
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "/"), 1) << "the page was left and loaded again";
}

// The page's alert() and confirm() open a box of the program's own, over its window:
// "VELKORA VPN", the page's text, "Да" and "Отмена" (an alert only "ОК"), and the
// page gets the button's answer. A prompt is declined without a box.
TEST(WebViewHost, ConfirmAndAlertAskInTheProgramsOwnBoxWithRussianButtons) {
    XSession x;
    ASSERT_TRUE(x.ok()) << "no X display: tests/desktop/run starts one";
    test::TempDir dir("webview-dialogs");
    WebViewOptions o;
    o.dataFolder = dir / "webview";
    o.title = "web view dialog test";
    o.width = 400;
    o.height = 300;
    auto created = WebView::create(o);
    ASSERT_TRUE(created) << created.error();
    WebView& view = **created;
    std::mutex mu;
    std::vector<std::string> reports;
    view.bind("velkoraReport", [&](const std::string& args) {
        std::lock_guard lock(mu);
        reports.push_back(args);
    });
    view.navigate(
        "data:text/html;charset=utf-8,<body><script>onload = function () {"
        "velkoraReport('confirm', confirm('Выйти из аккаунта?'));"
        "velkoraReport('confirm', confirm('Выйти из аккаунта?'));"
        "alert('Готово'); velkoraReport('alert');"
        "velkoraReport('prompt', prompt('Имя?', 'x'));"
        "};</script></body>");

    struct Box {
        std::string title, text, accept, cancel;
        bool overMain = false;
    };
    std::vector<Box> boxes;  // window thread only
    const int answers[] = {GTK_RESPONSE_OK, GTK_RESPONSE_CANCEL, GTK_RESPONSE_OK};
    // Finds the box that is open, notes what it shows and presses the next answer.
    auto answerOne = [&] {
        GList* all = gtk_window_list_toplevels();
        for (GList* l = all; l; l = l->next) {
            if (!GTK_IS_MESSAGE_DIALOG(l->data) || !gtk_widget_get_visible(GTK_WIDGET(l->data))) continue;
            auto* d = GTK_DIALOG(l->data);
            Box b;
            const char* title = gtk_window_get_title(GTK_WINDOW(d));
            b.title = title ? title : "";
            gchar* text = nullptr;
            g_object_get(d, "text", &text, nullptr);
            b.text = text ? text : "";
            g_free(text);
            auto label = [&](int response) -> std::string {
                GtkWidget* w = gtk_dialog_get_widget_for_response(d, response);
                const char* l = w ? gtk_button_get_label(GTK_BUTTON(w)) : nullptr;
                return l ? l : "";
            };
            b.accept = label(GTK_RESPONSE_OK);
            b.cancel = label(GTK_RESPONSE_CANCEL);
            b.overMain = static_cast<void*>(gtk_window_get_transient_for(GTK_WINDOW(d))) == view.nativeHandle();
            boxes.push_back(b);
            gtk_dialog_response(d, boxes.size() <= std::size(answers) ? answers[boxes.size() - 1] : GTK_RESPONSE_CANCEL);
            break;
        }
        g_list_free(all);
    };
    std::thread driver([&] {
        eventually(
            [&] {
                view.dispatch(answerOne);
                std::this_thread::sleep_for(100ms);
                std::lock_guard lock(mu);
                return reports.size() >= 4;
            },
            20s);
        view.dispatch([&] { view.destroy(); });
    });
    view.run();
    driver.join();

    EXPECT_EQ(reports, (std::vector<std::string>{R"(["confirm",true])", R"(["confirm",false])", R"(["alert"])",
                                                 R"(["prompt",null])"}));
    ASSERT_EQ(boxes.size(), 3u) << "one box for each confirm and the alert, none for the prompt";
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(boxes[i].title, "VELKORA VPN");
        EXPECT_EQ(boxes[i].text, "Выйти из аккаунта?");
        EXPECT_EQ(boxes[i].accept, "Да");
        EXPECT_EQ(boxes[i].cancel, "Отмена");
        EXPECT_TRUE(boxes[i].overMain);
    }
    EXPECT_EQ(boxes[2].title, "VELKORA VPN");
    EXPECT_EQ(boxes[2].text, "Готово");
    EXPECT_EQ(boxes[2].accept, "ОК");
    EXPECT_EQ(boxes[2].cancel, "") << "an alert has one button";
}

}  // namespace
}  // namespace velkora::dtest
