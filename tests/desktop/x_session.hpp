#pragma once
// The X side of the window tests: finds the program's window, reads what the
// window manager and the program set on it, and moves the real pointer (XTest).
#include <X11/Xlib.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/eventually.hpp"

namespace velkora::dtest {

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Rect&) const = default;
};

struct Pixel {
    int r = 0, g = 0, b = 0;
};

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

using test::eventually;

}  // namespace velkora::dtest
