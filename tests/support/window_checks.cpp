/*
 * Drives the program's window with clicks, drags and keys, and judges the outcome by pixel
 * colours, window rectangles, focus, the log and the clipboard. Positions are offsets from the
 * window's current rectangle, so they hold wherever the session places it. The window reacts in
 * its own time, which is why outcomes are polled with a limit. The checks that hide the window go
 * through the close dialog, whose buttons are found by colour, and so need the window shown when
 * they begin.
 */
#include "tests/support/window_checks.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <sstream>

#include "tests/integration/harness/program.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/http_client.hpp"

namespace velkora::desktop_test {

using namespace std::chrono_literals;
using test::eventually;

// The first 20 characters of a line are skipped as its prefix and the rest must equal the message
// exactly, so a longer text that merely contains it does not count. Lines of 20 characters or
// fewer are passed over.
int countMessage(const std::string& log, const std::string& message) {
    std::istringstream in(log);
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line.size() > 20 && line.substr(20) == message;
    return n;
}

// An unset variable comes out as "NAME=", the same as an empty one.
std::string programEnv(const char* name) {
    const char* v = std::getenv(name);
    return std::string(name) + "=" + (v ? v : "");
}

namespace {

Rect shownRect(DesktopSession& s) { return s.programWindow().value_or(Rect{}); }

bool shownAndFocused(DesktopSession& s) { return s.programWindow() && s.programFocused(); }

}  // namespace

Pixel closeDot(DesktopSession& s) {
    // For a window at 100,50 that is 410 wide, this reads the pixel at 492,67.
    auto g = shownRect(s);
    return s.pixelAt(g.x + g.width - 18, g.y + 17);
}

std::pair<int, int> openCloseDialog(DesktopSession& s) {
    // Red here means both that the page has drawn and that no dialog covers it yet; a click before
    // that could be lost.
    if (!eventually([&] { return isRed(closeDot(s)); }, 5s)) {
        ADD_FAILURE() << "the page is not drawn";
        return {-1, -1};
    }
    auto g = shownRect(s);
    s.clickAt(g.x + g.width - 18, g.y + 17, 1);
    // The dialog's dark layer covers the whole page, the title bar too: while it is
    // open the close dot is not red, and the first turquoise band left of the
    // buttons' labels is the dialog's first button.
    const int cx = g.x + g.width / 2 - 110, from = g.y + 100;
    int top = -1, bottom = -1;
    if (!eventually(
            [&] {
                if (isRed(closeDot(s))) return false;
                // Each poll measures afresh, so edges from a half-drawn frame are not carried
                // over.
                top = bottom = -1;
                auto col = s.columnAt(cx, from, g.y + g.height - 100);
                // Once a band has begun, the scan ends at the third row past its last matching
                // one. With a match at 539, rows 540 and 541 are still looked at and 542 is not,
                // so a single odd row does not split the button.
                for (int i = 0; i < static_cast<int>(col.size()) && (bottom < 0 || i + from - bottom <= 2); ++i) {
                    if (!isMainButton(col[i])) continue;
                    if (top < 0) top = i + from;
                    bottom = i + from;
                }
                // A band from 500 to 520 is still refused and one to 521 passes, which keeps thin
                // coloured strips out.
                return top > 0 && bottom - top > 20;
            },
            8s)) {
        ADD_FAILURE() << "the close dialog did not open";
        return {-1, -1};
    }
    return {top, bottom};
}

void closeDialog(DesktopSession& s, bool quit, bool remember) {
    auto g = shownRect(s);
    auto [top, bottom] = openCloseDialog(s);
    if (top < 0) return;  // a failure already recorded
    // The page takes the clicks in the order they come. The "remember" box sits
    // below the second button, left of centre.
    if (remember) s.clickAt(g.x + g.width / 2 - 50, bottom + 8 + (bottom - top) + 10 + 9, 1);
    // The second button is taken to be as tall as the first and 8 pixels below it. With the first
    // from 500 to 540, the clicks go to 520 or to 568, and the box above to 607.
    const int y = quit ? bottom + 8 + (bottom - top) / 2 : (top + bottom) / 2;
    s.clickAt(g.x + g.width / 2, y, 1);
}

void checkOpensAtItsSizeFocusedAndFrameless(DesktopSession& s) {
    auto w = s.programWindow();
    // The rectangle is dereferenced below, so a missing window has to end the check here.
    ASSERT_TRUE(w) << "not shown";
    EXPECT_EQ(w->width, 410);
    EXPECT_EQ(w->height, 840);
    EXPECT_TRUE(s.programFocused());
    // The whole window is the page: its own title bar at the top, no frame around it.
    EXPECT_TRUE(isRed(s.pixelAt(w->x + w->width - 18, w->y + 17)));
}

void checkTitleBarDragsAndTheCornerResizesDownToTheMinimum(DesktopSession& s) {
    // Move and resize belong to the window manager or compositor, started by the
    // page's calls while the button is down.
    auto g = shownRect(s);
    s.dragFrom(g.x + 150, g.y + 15, -60, -45);
    EXPECT_TRUE(eventually([&] { auto n = shownRect(s); return n.x == g.x - 60 && n.y == g.y - 45; }, 3s))
        << shownRect(s).x << "," << shownRect(s).y << " from " << g.x << "," << g.y;
    EXPECT_EQ(shownRect(s).width, g.width);

    // Read again because the window has moved; the old corner would miss the resize area.
    g = shownRect(s);
    s.dragFrom(g.x + g.width - 3, g.y + g.height - 3, -30, -40);
    EXPECT_TRUE(eventually([&] { auto n = shownRect(s); return n.width == g.width - 30 && n.height == g.height - 40; }, 3s))
        << shownRect(s).width << "x" << shownRect(s).height;
    EXPECT_EQ(shownRect(s).x, g.x);  // the opposite corner stays put
    EXPECT_EQ(shownRect(s).y, g.y);

    g = shownRect(s);
    // Asks for far less than the minimum: a window of 410x840, already cut to 380x800, would
    // become 80x400, but both sides have to stop at 340x560.
    s.dragFrom(g.x + g.width - 3, g.y + g.height - 3, -300, -400);
    EXPECT_TRUE(eventually([&] { auto n = shownRect(s); return n.width == 340 && n.height == 560; }, 3s))
        << shownRect(s).width << "x" << shownRect(s).height;
}

void checkHiddenToTheTrayAndBackFromTheItemAndItsMenu(DesktopSession& s, dtest::SniWatcher& panel,
                                                      const std::function<bool()>& programRunning) {
    closeDialog(s, false);
    ASSERT_TRUE(eventually([&] { return !s.programWindow(); }, 3s)) << "still on screen";
    EXPECT_TRUE(programRunning()) << "hiding must not end the program";
    EXPECT_EQ(panel.clickMenu(1), "");
    EXPECT_TRUE(eventually([&] { return shownAndFocused(s); }, 5s)) << "the menu's open did not bring it back";

    // Hidden a second time, so that the activation is tried on a window that is really away.
    closeDialog(s, false);  // once drawn again
    ASSERT_TRUE(eventually([&] { return !s.programWindow(); }, 3s));
    EXPECT_EQ(panel.activate(), "");
    EXPECT_TRUE(eventually([&] { return shownAndFocused(s); }, 5s)) << "the item's activation did not bring it back";
    EXPECT_TRUE(programRunning());
}

void checkASecondStartBringsTheHiddenWindowBack(DesktopSession& s,
                                                const std::function<std::optional<int>()>& secondStart) {
    closeDialog(s, false);
    ASSERT_TRUE(eventually([&] { return !s.programWindow(); }, 3s)) << "still on screen";
    EXPECT_EQ(secondStart(), 0);
    EXPECT_TRUE(eventually([&] { return shownAndFocused(s); }, 5s)) << "a second start did not bring it back";
    EXPECT_EQ(shownRect(s).width, 410);
}

void quitThrough(DesktopSession& s, Quit way) {
    if (way == Quit::AltF4) {
        EXPECT_TRUE(s.pressKeys("alt+F4"));
    } else {
        closeDialog(s, true);
    }
}

std::string quitMessage(Quit way) { return way == Quit::AltF4 ? "quit: window closed" : "quit: window close dialog"; }

void checkQuitLoggedOnce(const std::string& log, const std::string& message) {
    // The first count catches a second way out logged under another message; the next one pins
    // down which it was.
    EXPECT_EQ(itest::countLines(log, " quit: "), 1) << log;
    EXPECT_EQ(countMessage(log, message), 1) << log;
}

void checkASignInCodeCopiedAndPastedBothWays(DesktopSession& s, int port) {
    auto bridge = [port](const std::string& command, const std::string& body) {
        return test::request(port, "POST", "/bridge/" + command, {{"Content-Type", "application/json"}}, body);
    };
    const std::string code = "VK-7Q2M-ЖЗ91";
    // This only asserts that a reply came. The clipboard, polled next, shows whether the copy
    // worked.
    ASSERT_TRUE(bridge("copy", nlohmann::json::array({code}).dump()));
    EXPECT_TRUE(eventually([&] { return s.clipboardText() == code; }, 3s)) << s.clipboardText();

    ASSERT_TRUE(s.setClipboardText("RU-5512-ЁЩ"));
    std::string pasted;
    // The assignment inside the condition keeps the last reply's body, so a failure prints what
    // the page got.
    EXPECT_TRUE(eventually([&] { auto r = bridge("paste", "[]"); return r && (pasted = r->body) == "RU-5512-ЁЩ"; }, 3s))
        << pasted;
}

}  // namespace velkora::desktop_test
