#pragma once
// The Wayland side of the window tests: what the compositor (sway) says of the
// program's window through its IPC, its screen through grim, and a pointer and a
// keyboard of the suite's own on the compositor's seat.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/desktop_session.hpp"
#include "tests/support/eventually.hpp"

namespace velkora::wtest {

using desktop_test::Pixel;
using desktop_test::Rect;

// A top-level window as the compositor holds it: mapped windows only.
struct Toplevel {
    std::string appId;
    std::string title;
    Rect rect;
    bool focused = false;
    long pid = 0;
};

struct Ran {
    int status = -1;
    std::string output;  // standard output and error together
};
// Runs a command to its end (at most `limit`) and returns its status and output.
Ran run(const std::vector<std::string>& argv, std::chrono::milliseconds limit = std::chrono::seconds(10));

class WaylandSession {
public:
    WaylandSession();
    ~WaylandSession();
    WaylandSession(const WaylandSession&) = delete;
    WaylandSession& operator=(const WaylandSession&) = delete;
    // Connected to the compositor with a pointer of its own.
    bool ok() const;

    Rect screen();
    std::vector<Toplevel> toplevels();
    std::optional<Toplevel> window(const std::string& appId);  // the one such window, if mapped
    // What has the keyboard focus, by app id ("" for none).
    std::string focused();
    // A command of the compositor's (swaymsg), e.g. "[app_id=x] resize set 100 100".
    bool command(const std::string& text);

    // The screen's pixel at (x, y) from a fresh screenshot.
    Pixel pixel(int x, int y);
    // The pixels of the column x from fromY to toY (exclusive), top down, from one screenshot.
    std::vector<Pixel> column(int x, int fromY, int toY);
    bool screenshot(const std::string& pngFile, std::optional<Rect> part = std::nullopt);

    void moveTo(int x, int y);
    void press(int button = 1);
    void release(int button = 1);
    void click(int x, int y, int button = 1);
    // Wheel clicks at the pointer's place: positive scrolls down.
    void wheel(int clicks);
    // Press at (x, y), move in steps to (x+dx, y+dy), release.
    void drag(int x, int y, int dx, int dy);
    // A fresh xdg-activation token, as a launcher gets one for the program it starts;
    // empty if the compositor gave none.
    std::string activationToken();
    // Opens a plain window of the suite's own (app id "velkora-test-other", w x h, grey),
    // which the compositor places and focuses as any new window; closes it again.
    bool openOtherWindow(int w, int h);
    void closeOtherWindow();
    // A key combination for wtype: modifiers then the key, e.g. {"alt"}, "F4".
    bool keys(const std::vector<std::string>& modifiers, const std::string& key);

    struct Wl;  // the connection, for its listeners

private:
    std::unique_ptr<Wl> wl_;
};

// The program's window (by its app id) as the checks both suites make see it: what
// the compositor holds of it and the screen grim reads.
class WaylandProgramWindow final : public desktop_test::DesktopSession {
public:
    WaylandProgramWindow(WaylandSession& wl, std::string appId) : wl_(wl), appId_(std::move(appId)) {}
    std::optional<Rect> programWindow() override {
        auto w = wl_.window(appId_);
        return w ? std::optional<Rect>(w->rect) : std::nullopt;
    }
    bool programFocused() override {
        auto w = wl_.window(appId_);
        return w && w->focused;
    }
    Pixel pixelAt(int x, int y) override { return wl_.pixel(x, y); }
    std::vector<Pixel> columnAt(int x, int fromY, int toY) override { return wl_.column(x, fromY, toY); }
    void pointerTo(int x, int y) override { wl_.moveTo(x, y); }
    void clickAt(int x, int y, int button) override { wl_.click(x, y, button); }
    void dragFrom(int x, int y, int dx, int dy) override { wl_.drag(x, y, dx, dy); }
    bool pressKeys(const std::string& combo) override;
    std::string clipboardText() override;
    bool setClipboardText(const std::string& text) override;

private:
    WaylandSession& wl_;
    std::string appId_;
};

using test::eventually;

}  // namespace velkora::wtest
