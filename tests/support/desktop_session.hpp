#pragma once
// The program's window as a desktop session shows it, in screen coordinates: what
// the window tests of the X11 suite (tests/desktop) and of the Wayland suite
// (tests/wayland) both read and do, so that a check both make is written once.
#include <optional>
#include <string>
#include <vector>

namespace velkora::desktop_test {

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Rect&) const = default;
};

struct Pixel {
    int r = 0, g = 0, b = 0;
};

class DesktopSession {
public:
    virtual ~DesktopSession() = default;
    // The program's window on the screen; none while it is not shown (hidden, not yet mapped).
    virtual std::optional<Rect> programWindow() = 0;
    // Whether the session gives the program's window the keyboard focus, as the
    // window manager or compositor says, not the program.
    virtual bool programFocused() = 0;
    // What is on the screen at (x, y), and in the column x from fromY to toY (exclusive).
    virtual Pixel pixelAt(int x, int y) = 0;
    virtual std::vector<Pixel> columnAt(int x, int fromY, int toY) = 0;
    // The session's own pointer (button 1 unless named).
    virtual void pointerTo(int x, int y) = 0;
    virtual void clickAt(int x, int y, int button) = 0;
    // Press at (x, y), move in steps to (x+dx, y+dy), release.
    virtual void dragFrom(int x, int y, int dx, int dy) = 0;
    // A key combination such as "alt+F4" or "ctrl+shift+i", to whatever has the focus.
    virtual bool pressKeys(const std::string& combo) = 0;
    // The session's clipboard as other programs read and set it (the session's own tools).
    virtual std::string clipboardText() = 0;
    virtual bool setClipboardText(const std::string& text) = 0;
};

// The page's close dot and the turquoise of its main buttons (the close dialog's first one).
inline bool isRed(Pixel p) { return p.r > 200 && p.g < 140 && p.b > 60 && p.b < 170; }
inline bool isMainButton(Pixel p) { return p.r < 120 && p.g > 180 && p.b > 150; }

// Lines of the program's log whose message (after the time stamp) is exactly this.
int countMessage(const std::string& log, const std::string& message);
// "NAME=value" of this process's environment, for the program's ("NAME=" when unset).
std::string programEnv(const char* name);

}  // namespace velkora::desktop_test
