#pragma once
// The X side of the window tests: finds the program's window, reads what the
// window manager and the program set on it, and moves the real pointer (XTest).
#include <X11/Xlib.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/desktop_session.hpp"
#include "tests/support/eventually.hpp"

namespace velkora::dtest {

using desktop_test::Pixel;
using desktop_test::Rect;

class XSession {
public:
    // Opens the display (null: $DISPLAY); ok() tells whether it did.
    explicit XSession(const char* display = nullptr);
    ~XSession();
    XSession(const XSession&) = delete;
    XSession& operator=(const XSession&) = delete;
    bool ok() const { return display_ != nullptr; }

    Rect screen() const;
    // Client windows titled `title` (mapped or not), searched through the whole tree.
    std::vector<Window> windowsTitled(const std::string& title);
    // Waits for exactly one such window.
    std::optional<Window> waitForWindow(const std::string& title, std::chrono::milliseconds limit);

    Rect geometry(Window w);              // outer position on the root and size
    bool viewable(Window w);              // mapped and on screen
    long wmState(Window w);               // ICCCM WM_STATE: 1 normal, 3 iconic, 0 none (withdrawn)
    std::optional<Rect> minSize(Window w);  // the size hints' minimum
    std::vector<long> cardinals(Window w, const char* property);
    std::string text(Window w, const char* property);
    std::vector<long> rootCardinals(const char* property) { return cardinals(DefaultRootWindow(display_), property); }
    Window activeWindow();
    Window topmostClient();  // last of _NET_CLIENT_LIST_STACKING
    int mappedTopLevels();   // root children that are viewable: menus and inspectors show up here

    Pixel pixel(Window w, int x, int y);
    // The window's pixels, row by row (for a column search).
    std::vector<Pixel> column(Window w, int x, int fromY, int toY);

    void moveTo(int x, int y);
    void press(int button);
    void release(int button);
    // Press at (x, y), move in steps to (x+dx, y+dy), release.
    void drag(int x, int y, int dx, int dy, int button = 1);
    void click(int x, int y, int button = 1);
    // A key combination such as "alt+F4" or "ctrl+shift+i".
    void keys(const std::string& combo);
    void sync();

private:
    Atom atom(const char* name);
    void collect(Window w, const std::string& title, std::vector<Window>& out);
    Display* display_ = nullptr;
};

// The program's window (`win`, 0 until the test found it) as the checks both suites
// make see it: shown while it is viewable, focused while it is the active window.
class XProgramWindow final : public desktop_test::DesktopSession {
public:
    XProgramWindow(XSession& x, const Window& win) : x_(x), win_(win) {}
    std::optional<Rect> programWindow() override {
        if (!win_ || !x_.viewable(win_)) return std::nullopt;
        return x_.geometry(win_);
    }
    bool programFocused() override { return win_ && x_.activeWindow() == win_; }
    Pixel pixelAt(int x, int y) override {
        auto g = x_.geometry(win_);
        return x_.pixel(win_, x - g.x, y - g.y);
    }
    std::vector<Pixel> columnAt(int x, int fromY, int toY) override {
        auto g = x_.geometry(win_);
        return x_.column(win_, x - g.x, fromY - g.y, toY - g.y);
    }
    void pointerTo(int x, int y) override { x_.moveTo(x, y); }
    void clickAt(int x, int y, int button) override { x_.click(x, y, button); }
    void dragFrom(int x, int y, int dx, int dy) override { x_.drag(x, y, dx, dy); }
    bool pressKeys(const std::string& combo) override {
        x_.keys(combo);
        return true;
    }
    std::string clipboardText() override;
    bool setClipboardText(const std::string& text) override;

private:
    XSession& x_;
    const Window& win_;
};

using test::eventually;

}  // namespace velkora::dtest
