/*
 * Talks to an X server over the single connection in display_: it searches the window tree, reads
 * properties and pixels, and fakes pointer and key input through XTest. Window lookup is built on
 * text(), and the root window's state on cardinals(). The methods hand display_ to Xlib unchecked,
 * so ok() must be true before they are used. Input requests are flushed but not waited for, so a
 * check that follows them has to poll. The clipboard goes through an xclip process instead of this
 * connection.
 */
#include "tests/desktop/x_session.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <ctime>
#include <sstream>
#include <thread>

#include "platform/process.hpp"

namespace velkora::dtest {
namespace {
void pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
}  // namespace

// The error handler belongs to the whole process, not to this connection, so it covers other Xlib
// users in the test program too.
XSession::XSession(const char* display) {
    // Windows come and go under the tests' feet: a request on one that just went
    // away is an answer (nothing there), not a reason to end the test program.
    XSetErrorHandler(+[](Display*, XErrorEvent*) { return 0; });
    display_ = XOpenDisplay(display);
}
XSession::~XSession() {
    if (display_) XCloseDisplay(display_);
}

Atom XSession::atom(const char* name) { return XInternAtom(display_, name, False); }

Rect XSession::screen() const {
    int s = DefaultScreen(display_);
    return {0, 0, DisplayWidth(display_, s), DisplayHeight(display_, s)};
}

// Depth-first search. A window with the title but no WM_CLASS is not reported, yet its children
// are still searched, so a client nested inside a frame is found.
void XSession::collect(Window w, const std::string& title, std::vector<Window>& out) {
    if (text(w, "_NET_WM_NAME") == title && !text(w, "WM_CLASS").empty()) out.push_back(w);
    Window root = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(display_, w, &root, &parent, &children, &n)) return;
    for (unsigned i = 0; i < n; ++i) collect(children[i], title, out);
    if (children) XFree(children);
}

std::vector<Window> XSession::windowsTitled(const std::string& title) {
    std::vector<Window> out;
    collect(DefaultRootWindow(display_), title, out);
    return out;
}

std::optional<Window> XSession::waitForWindow(const std::string& title, std::chrono::milliseconds limit) {
    std::vector<Window> found;
    // found keeps the result of the last poll, which decides the answer below; two windows with
    // the same title count as not found.
    eventually([&] { return (found = windowsTitled(title)).size() == 1; }, limit);
    if (found.size() != 1) return std::nullopt;
    return found[0];
}

Rect XSession::geometry(Window w) {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(display_, w, &a)) return {};
    // The window's inner corner (0, 0) is translated to root coordinates, then the border is taken
    // off. With a border of 2 and an inner corner at (102, 52) the result starts at (100, 50).
    // Width and height leave the border out.
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(display_, w, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
    return {x - a.border_width, y - a.border_width, a.width, a.height};
}

bool XSession::viewable(Window w) {
    XWindowAttributes a{};
    return XGetWindowAttributes(display_, w, &a) && a.map_state == IsViewable;
}

long XSession::wmState(Window w) {
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    long state = 0;
    Atom wm = atom("WM_STATE");
    // Xlib hands over format 32 data as an array of long, even where long has 64 bits, hence the
    // cast. A missing property leaves state at 0.
    if (XGetWindowProperty(display_, w, wm, 0, 2, False, wm, &type, &format, &n, &after, &data) == Success && data &&
        n >= 1)
        state = reinterpret_cast<long*>(data)[0];
    if (data) XFree(data);
    return state;
}

std::optional<Rect> XSession::minSize(Window w) {
    XSizeHints hints{};
    long supplied = 0;
    if (!XGetWMNormalHints(display_, w, &hints, &supplied) || !(hints.flags & PMinSize)) return std::nullopt;
    return Rect{0, 0, hints.min_width, hints.min_height};
}

std::vector<long> XSession::cardinals(Window w, const char* property) {
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<long> out;
    // The length counts 32-bit units, so up to 4 MiB is read. Any property type is accepted, but
    // only format 32 fits the long elements; other formats give an empty vector.
    if (XGetWindowProperty(display_, w, atom(property), 0, 1 << 20, False, AnyPropertyType, &type, &format, &n,
                           &after, &data) == Success &&
        data && format == 32)
        out.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + n);
    if (data) XFree(data);
    return out;
}

std::string XSession::text(Window w, const char* property) {
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::string out;
    // 1024 units of 32 bits cap the text at 4096 bytes; anything longer is cut. The length comes
    // from n, so zero bytes inside a value such as WM_CLASS are kept.
    if (XGetWindowProperty(display_, w, atom(property), 0, 1024, False, AnyPropertyType, &type, &format, &n, &after,
                           &data) == Success &&
        data && format == 8)
        out.assign(reinterpret_cast<char*>(data), n);
    if (data) XFree(data);
    return out;
}

Window XSession::activeWindow() {
    auto v = cardinals(DefaultRootWindow(display_), "_NET_ACTIVE_WINDOW");
    return v.empty() ? 0 : static_cast<Window>(v[0]);
}

Window XSession::topmostClient() {
    // The list runs from bottom to top, so the last entry is the uppermost window.
    auto v = cardinals(DefaultRootWindow(display_), "_NET_CLIENT_LIST_STACKING");
    return v.empty() ? 0 : static_cast<Window>(v.back());
}

int XSession::mappedTopLevels() {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    int count = 0;
    // -1 marks a failed query, apart from a true count of 0.
    if (!XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &n)) return -1;
    for (unsigned i = 0; i < n; ++i) count += viewable(children[i]);
    if (children) XFree(children);
    return count;
}

Pixel XSession::pixel(Window w, int x, int y) {
    auto c = column(w, x, y, y + 1);
    return c.empty() ? Pixel{-1, -1, -1} : c[0];
}

std::vector<Pixel> XSession::column(Window w, int x, int fromY, int toY) {
    std::vector<Pixel> out;
    // XGetImage fails with BadMatch on a window that is not viewable, or when the requested area
    // reaches off the screen; both end in an empty result.
    if (!viewable(w)) return out;
    XImage* img = XGetImage(display_, w, x, fromY, 1, static_cast<unsigned>(toY - fromY), AllPlanes, ZPixmap);
    if (!img) return out;
    for (int y = 0; y < toY - fromY; ++y) {
        unsigned long p = XGetPixel(img, 0, y);
        // Assumes eight bits per channel with red on top: 0x336699 becomes 51, 102, 153. Element i
        // belongs to row fromY + i.
        out.push_back({static_cast<int>((p >> 16) & 255), static_cast<int>((p >> 8) & 255), static_cast<int>(p & 255)});
    }
    XDestroyImage(img);
    return out;
}

void XSession::moveTo(int x, int y) {
    // Screen -1 means the one the pointer is on now; x and y are root coordinates.
    XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
    XFlush(display_);
}
void XSession::press(int button) {
    XTestFakeButtonEvent(display_, static_cast<unsigned>(button), True, CurrentTime);
    XFlush(display_);
}
void XSession::release(int button) {
    XTestFakeButtonEvent(display_, static_cast<unsigned>(button), False, CurrentTime);
    XFlush(display_);
}

void XSession::drag(int x, int y, int dx, int dy, int button) {
    moveTo(x, y);
    pause(150);
    press(button);
    pause(300);  // the page's call reaches the window manager while the button is down
    const int steps = 10;
    for (int i = 1; i <= steps; ++i) {
        // Multiplying before dividing makes the last step land exactly on the target: for dx = 55
        // the offsets are 5, 11, 16 and so on up to 55, while dx / steps * i would stop at 50.
        moveTo(x + dx * i / steps, y + dy * i / steps);
        pause(40);
    }
    pause(200);
    release(button);
    pause(300);
}

void XSession::click(int x, int y, int button) {
    moveTo(x, y);
    pause(100);
    press(button);
    pause(60);
    release(button);
    XFlush(display_);
}

void XSession::keys(const std::string& combo) {
    std::vector<KeyCode> codes;
    std::stringstream in(combo);
    for (std::string part; std::getline(in, part, '+');) {
        // Other parts must be X keysym names as they stand, so "alt+F4" becomes Alt_L and F4.
        std::string name = part == "alt" ? "Alt_L" : part == "ctrl" ? "Control_L" : part == "shift" ? "Shift_L" : part;
        KeySym sym = XStringToKeysym(name.c_str());
        codes.push_back(XKeysymToKeycode(display_, sym));
    }
    for (KeyCode c : codes) XTestFakeKeyEvent(display_, c, True, CurrentTime);
    XFlush(display_);
    pause(50);
    // Released in reverse order, so the modifiers stay down until the main key is up.
    for (auto it = codes.rbegin(); it != codes.rend(); ++it) XTestFakeKeyEvent(display_, *it, False, CurrentTime);
    XFlush(display_);
}

// Waits until the server has handled the requests sent so far; False keeps queued events.
void XSession::sync() { XSync(display_, False); }

// The clipboard selection through xclip, as other X programs use it (a time limit:
// a selection owner that does not answer must not hold the test).
std::string XProgramWindow::clipboardText() {
    // An empty result can mean an empty clipboard, a failed xclip or a timeout.
    auto r = platform::runHelper({"xclip", "-selection", "clipboard", "-o"}, {}, std::chrono::seconds(3));
    return r && !r->timedOut && r->exitCode == 0 ? r->output : std::string();
}

bool XProgramWindow::setClipboardText(const std::string& text) {
    auto r = platform::runHelper({"xclip", "-selection", "clipboard", "-i"}, text, std::chrono::seconds(3));
    return r && !r->timedOut && r->exitCode == 0;
}

}  // namespace velkora::dtest
