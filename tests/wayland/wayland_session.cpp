/*
 * Acts as a client of the running Wayland compositor and calls command line tools for the rest:
 * swaymsg for windows and the screen, grim for pixels, wtype for keys, wl-copy and wl-paste for
 * the clipboard. The constructor connects, binds the globals on offer and makes a virtual pointer;
 * ok() tells whether that worked, and pointer actions do nothing otherwise. libwayland queues
 * requests and runs listeners only while dispatching, so the steps end in roundtrips. The protocol
 * handles sit in one heap object whose address the listeners hold, so it has to outlive the
 * connection.
 */
#include "tests/wayland/wayland_session.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <linux/input-event-codes.h>
#include <wayland-client.h>

#include <nlohmann/json.hpp>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>
#include <filesystem>
#include <thread>

#include "platform/process.hpp"
#include "tests/support/temp_dir.hpp"
#include "virtual-pointer-client.h"
#include "xdg-activation-client.h"
#include "xdg-shell-client.h"

namespace velkora::wtest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The tool writes into a file in a scratch folder, which is read into the result before the folder
// goes. A tool that cannot be started gives status -1 with the error as its output.
Ran run(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
    test::TempDir dir{"wl-run"};
    platform::SpawnOptions o;
    o.outputFile = dir / "output";
    auto p = platform::spawn(argv, o);
    if (!p) return {-1, p.error()};
    Ran r;
    // A tool past its limit is killed, and the wait below then still collects its status, so the
    // output is read only after the process has ended.
    if (!(*p)->waitFor(limit)) (*p)->kill();
    r.status = (*p)->wait();
    r.output = test::readFile(o.outputFile);
    return r;
}

// Bare handles without a destructor: the session releases them itself, in order. One that the
// compositor does not offer stays null, so users test it first.
struct WaylandSession::Wl {
    wl_display* display = nullptr;
    wl_registry* registry = nullptr;
    wl_seat* seat = nullptr;
    zwlr_virtual_pointer_manager_v1* manager = nullptr;
    zwlr_virtual_pointer_v1* pointer = nullptr;
    xdg_activation_v1* activation = nullptr;
    wl_compositor* compositor = nullptr;
    wl_shm* shm = nullptr;
    xdg_wm_base* shell = nullptr;
    wl_surface* surface = nullptr;
    xdg_surface* shellSurface = nullptr;
    xdg_toplevel* toplevel = nullptr;
    wl_buffer* buffer = nullptr;
    bool configured = false;
    int width = 0, height = 0;
    std::uint32_t time = 0;
    // A made-up clock: each event is stamped 10 ms after the one before (10, 20, 30), so the times
    // rise however fast the calls follow each other.
    std::uint32_t now() { return time += 10; }
    void flush() {
        // The frame marks the events sent so far as one group, and the roundtrip returns once the
        // compositor has handled them.
        zwlr_virtual_pointer_v1_frame(pointer);
        wl_display_roundtrip(display);
        // The compositor hands the event on to the window's client; give it its turn.
        std::this_thread::sleep_for(30ms);
    }
};

namespace {

// Runs once per announced global, inside a roundtrip. Everything is bound at version 1, so
// requests and events of later versions cannot be used without raising that number. With several
// seats, the first one is kept.
void global(void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t) {
    auto* wl = static_cast<WaylandSession::Wl*>(data);
    if (std::strcmp(interface, wl_seat_interface.name) == 0 && !wl->seat)
        wl->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
    else if (std::strcmp(interface, zwlr_virtual_pointer_manager_v1_interface.name) == 0)
        wl->manager = static_cast<zwlr_virtual_pointer_manager_v1*>(
            wl_registry_bind(registry, name, &zwlr_virtual_pointer_manager_v1_interface, 1));
    else if (std::strcmp(interface, wl_compositor_interface.name) == 0)
        wl->compositor = static_cast<wl_compositor*>(wl_registry_bind(registry, name, &wl_compositor_interface, 1));
    else if (std::strcmp(interface, wl_shm_interface.name) == 0)
        wl->shm = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
    else if (std::strcmp(interface, xdg_wm_base_interface.name) == 0) {
        wl->shell = static_cast<xdg_wm_base*>(wl_registry_bind(registry, name, &xdg_wm_base_interface, 1));
        // A client that leaves pings unanswered may be taken for hung. The listener is static
        // because libwayland keeps its address and makes no copy; the answers go out only while
        // this client dispatches.
        static const xdg_wm_base_listener pong{[](void*, xdg_wm_base* b, std::uint32_t serial) { xdg_wm_base_pong(b, serial); }};
        xdg_wm_base_add_listener(wl->shell, &pong, nullptr);
    } else if (std::strcmp(interface, xdg_activation_v1_interface.name) == 0)
        wl->activation = static_cast<xdg_activation_v1*>(wl_registry_bind(registry, name, &xdg_activation_v1_interface, 1));
}
// libwayland aborts on an event whose listener entry is null, so even an ignored event needs a
// function.
void globalRemove(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener kRegistry{global, globalRemove};

// A missing member counts as 0, but the argument itself has to be an object, or value() throws.
Rect rectOf(const nlohmann::json& r) {
    return {r.value("x", 0), r.value("y", 0), r.value("width", 0), r.value("height", 0)};
}

// Walks sway's tree depth first, tiled children before floating ones. Output that did not parse
// arrives as a discarded value, which is no object, and leaves the list empty.
void collect(const nlohmann::json& node, std::vector<Toplevel>& out) {
    if (!node.is_object()) return;
    if (node.contains("app_id") && node.value("type", "") != "workspace" && node.contains("pid")) {
        Toplevel t;
        // sway reports a null app_id for X11 windows, and a name may be null as well;
        // get<std::string>() would throw on either, so they become empty strings.
        t.appId = node["app_id"].is_string() ? node["app_id"].get<std::string>() : "";
        t.title = node["name"].is_string() ? node["name"].get<std::string>() : "";
        t.rect = rectOf(node["rect"]);
        t.focused = node.value("focused", false);
        t.pid = node.value("pid", 0L);
        out.push_back(t);
    }
    for (const char* list : {"nodes", "floating_nodes"})
        if (node.contains(list))
            for (const auto& child : node[list]) collect(child, out);
}

}  // namespace

WaylandSession::WaylandSession() : wl_(std::make_unique<Wl>()) {
    wl_->display = wl_display_connect(nullptr);
    // Each early return leaves the pointer null, which ok() reports; the destructor copes with the
    // partly filled state.
    if (!wl_->display) return;
    wl_->registry = wl_display_get_registry(wl_->display);
    wl_registry_add_listener(wl_->registry, &kRegistry, wl_.get());
    // Globals arrive as events: until this roundtrip has run the listener, the manager and the
    // seat are still null.
    wl_display_roundtrip(wl_->display);
    if (!wl_->manager || !wl_->seat) return;
    wl_->pointer = zwlr_virtual_pointer_manager_v1_create_virtual_pointer(wl_->manager, wl_->seat);
    wl_display_roundtrip(wl_->display);
    auto s = screen();
    // Kept as the extent that absolute pointer positions are measured against. A later change of
    // the output's size is not picked up.
    wl_->width = s.width;
    wl_->height = s.height;
}

WaylandSession::~WaylandSession() {
    if (wl_->pointer) zwlr_virtual_pointer_v1_destroy(wl_->pointer);
    if (wl_->manager) zwlr_virtual_pointer_manager_v1_destroy(wl_->manager);
    // The window has to go before the shell object, since destroying that while its surfaces live
    // is a protocol error. The display goes last because the other handles belong to its
    // connection.
    closeOtherWindow();
    if (wl_->activation) xdg_activation_v1_destroy(wl_->activation);
    if (wl_->shell) xdg_wm_base_destroy(wl_->shell);
    if (wl_->shm) wl_shm_destroy(wl_->shm);
    if (wl_->compositor) wl_compositor_destroy(wl_->compositor);
    if (wl_->seat) wl_seat_destroy(wl_->seat);
    if (wl_->registry) wl_registry_destroy(wl_->registry);
    if (wl_->display) wl_display_disconnect(wl_->display);
}

bool WaylandSession::ok() const { return wl_->pointer && wl_->width > 0; }

Rect WaylandSession::screen() {
    auto r = run({"swaymsg", "-r", "-t", "get_outputs"});
    // The false turns parse exceptions off: bad output becomes a discarded value, fails the array
    // test and gives an empty rectangle. With several outputs, the first one counts.
    auto j = nlohmann::json::parse(r.output, nullptr, false);
    if (!j.is_array() || j.empty()) return {};
    return rectOf(j[0]["rect"]);
}

std::vector<Toplevel> WaylandSession::toplevels() {
    auto r = run({"swaymsg", "-r", "-t", "get_tree"});
    std::vector<Toplevel> out;
    collect(nlohmann::json::parse(r.output, nullptr, false), out);
    return out;
}

std::optional<Toplevel> WaylandSession::window(const std::string& appId) {
    std::optional<Toplevel> found;
    for (auto& t : toplevels()) {
        if (t.appId != appId) continue;
        // Two windows with the same id give nothing rather than an arbitrary one, so an empty
        // result means none or more than one.
        if (found) return std::nullopt;
        found = t;
    }
    return found;
}

std::string WaylandSession::focused() {
    for (auto& t : toplevels())
        if (t.focused) return t.appId;
    return "";
}

bool WaylandSession::command(const std::string& text) {
    auto r = run({"swaymsg", text});
    return r.status == 0;
}

bool WaylandSession::screenshot(const std::string& pngFile, std::optional<Rect> part) {
    std::vector<std::string> argv{"grim", "-t", "png"};
    // grim takes the area as "x,y WxH": a part at 10,20, one wide and five high, becomes "10,20
    // 1x5".
    if (part)
        argv.insert(argv.end(), {"-g", std::to_string(part->x) + "," + std::to_string(part->y) + " " +
                                           std::to_string(part->width) + "x" + std::to_string(part->height)});
    argv.push_back(pngFile);
    return run(argv).status == 0;
}

Pixel WaylandSession::pixel(int x, int y) {
    auto one = column(x, y, y + 1);
    // A failed screenshot gives a default Pixel, which a caller cannot tell from a real one of
    // that colour.
    return one.empty() ? Pixel{} : one[0];
}

std::vector<Pixel> WaylandSession::column(int x, int fromY, int toY) {
    test::TempDir dir{"wl-shot"};
    auto file = (dir / "p.png").string();
    // The end row is left out: from 100 to 103 asks for rows 100, 101 and 102. An empty or
    // reversed range returns before grim is started.
    if (toY <= fromY || !screenshot(file, Rect{x, fromY, 1, toY - fromY})) return {};
    GdkPixbuf* pb = gdk_pixbuf_new_from_file(file.c_str(), nullptr);
    if (!pb) return {};
    std::vector<Pixel> out;
    const guchar* px = gdk_pixbuf_read_pixels(pb);
    // Rows may be padded, so the next one starts a stride further on, not width times channels. An
    // alpha channel, when present, is skipped.
    const int stride = gdk_pixbuf_get_rowstride(pb), channels = gdk_pixbuf_get_n_channels(pb);
    for (int row = 0; row < gdk_pixbuf_get_height(pb) && channels >= 3; ++row) {
        const guchar* p = px + static_cast<std::ptrdiff_t>(row) * stride;
        out.push_back({p[0], p[1], p[2]});
    }
    // The pixels read above belong to this object, so it is released only after they have been
    // copied.
    g_object_unref(pb);
    return out;
}

void WaylandSession::moveTo(int x, int y) {
    if (!ok()) return;
    // The position is sent as a share of the screen's size: 640 of 1280 is the middle. Coordinates
    // must not be negative, as the cast would make 4294967295 of -1.
    zwlr_virtual_pointer_v1_motion_absolute(wl_->pointer, wl_->now(), static_cast<std::uint32_t>(x),
                                            static_cast<std::uint32_t>(y), static_cast<std::uint32_t>(wl_->width),
                                            static_cast<std::uint32_t>(wl_->height));
    wl_->flush();
}

namespace {
// Numbers other than 2 and 3 mean the left button.
std::uint32_t code(int button) { return button == 3 ? BTN_RIGHT : button == 2 ? BTN_MIDDLE : BTN_LEFT; }
}  // namespace

// The button stays down until release() is called with the same number, which is what lets drag()
// move in between.
void WaylandSession::press(int button) {
    if (!ok()) return;
    zwlr_virtual_pointer_v1_button(wl_->pointer, wl_->now(), code(button), WL_POINTER_BUTTON_STATE_PRESSED);
    wl_->flush();
}

void WaylandSession::release(int button) {
    if (!ok()) return;
    zwlr_virtual_pointer_v1_button(wl_->pointer, wl_->now(), code(button), WL_POINTER_BUTTON_STATE_RELEASED);
    wl_->flush();
}

void WaylandSession::click(int x, int y, int button) {
    moveTo(x, y);
    press(button);
    release(button);
}

std::string WaylandSession::activationToken() {
    if (!wl_->activation) return "";
    std::string token;
    static const xdg_activation_token_v1_listener listener{
        [](void* data, xdg_activation_token_v1*, const char* name) { *static_cast<std::string*>(data) = name; }};
    auto* request = xdg_activation_v1_get_activation_token(wl_->activation);
    // The listener writes into the local string, so the request has to be destroyed before this
    // function returns.
    xdg_activation_token_v1_add_listener(request, &listener, &token);
    xdg_activation_token_v1_commit(request);
    // The token comes as an event after the commit. After 20 roundtrips without one the result is
    // empty, as it is when the compositor lacks the protocol.
    for (int i = 0; i < 20 && token.empty(); ++i) wl_display_roundtrip(wl_->display);
    xdg_activation_token_v1_destroy(request);
    return token;
}

void WaylandSession::wheel(int clicks) {
    if (!ok()) return;
    // Each notch is flushed by itself, so the client sees separate wheel steps. Positive counts
    // scroll down: -3 sends three steps of -1, each with a distance of -15.
    for (int i = 0; i < std::abs(clicks); ++i) {
        const int step = clicks > 0 ? 1 : -1;
        zwlr_virtual_pointer_v1_axis_source(wl_->pointer, WL_POINTER_AXIS_SOURCE_WHEEL);
        zwlr_virtual_pointer_v1_axis_discrete(wl_->pointer, wl_->now(), WL_POINTER_AXIS_VERTICAL_SCROLL,
                                              wl_fixed_from_int(15 * step), step);
        wl_->flush();
    }
}

void WaylandSession::drag(int x, int y, int dx, int dy) {
    moveTo(x, y);
    press();
    // The page asks for the move once it has the press: the compositor starts it
    // from the pointer's place at that moment.
    std::this_thread::sleep_for(200ms);
    // Ten small moves instead of one jump. Multiplying before dividing makes the last step exact:
    // for a dx of -45 the first lands at -4 and the tenth at -45.
    for (int i = 1; i <= 10; ++i) moveTo(x + dx * i / 10, y + dy * i / 10);
    std::this_thread::sleep_for(100ms);
    release();
}

bool WaylandSession::openOtherWindow(int w, int h) {
    // An existing surface means the window is open already, and a second one is refused.
    if (!wl_->compositor || !wl_->shm || !wl_->shell || wl_->surface) return false;
    // Four bytes per pixel, as the XRGB8888 format below needs: 300x200 gives a stride of 1200 and
    // a size of 240000 bytes.
    const int stride = w * 4, size = stride * h;
    int fd = memfd_create("velkora-test-other", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, size) != 0) {
        if (fd >= 0) close(fd);
        return false;
    }
    // Fills the window with an even grey. If the mapping fails, the file keeps the zeros that
    // ftruncate gave it, and the window is black but still usable.
    if (void* pixels = mmap(nullptr, static_cast<std::size_t>(size), PROT_WRITE, MAP_SHARED, fd, 0); pixels != MAP_FAILED) {
        std::memset(pixels, 0x80, static_cast<std::size_t>(size));
        munmap(pixels, static_cast<std::size_t>(size));
    }
    wl_shm_pool* pool = wl_shm_create_pool(wl_->shm, fd, size);
    wl_->buffer = wl_shm_pool_create_buffer(pool, 0, w, h, stride, WL_SHM_FORMAT_XRGB8888);
    // The buffer keeps the pool's memory alive, and libwayland duplicates the descriptor for
    // sending, so both can be let go here.
    wl_shm_pool_destroy(pool);
    close(fd);

    wl_->surface = wl_compositor_create_surface(wl_->compositor);
    wl_->shellSurface = xdg_wm_base_get_xdg_surface(wl_->shell, wl_->surface);
    static const xdg_surface_listener configure{[](void* data, xdg_surface* s, std::uint32_t serial) {
        xdg_surface_ack_configure(s, serial);
        static_cast<WaylandSession::Wl*>(data)->configured = true;
    }};
    xdg_surface_add_listener(wl_->shellSurface, &configure, wl_.get());
    wl_->toplevel = xdg_surface_get_toplevel(wl_->shellSurface);
    xdg_toplevel_set_app_id(wl_->toplevel, "velkora-test-other");
    xdg_toplevel_set_title(wl_->toplevel, "other");
    // Cleared because an earlier window may have left it set, which would end the wait below at
    // once.
    wl_->configured = false;
    // This first commit carries no buffer and asks for a configure event. Attaching the buffer
    // before that event is acknowledged is a protocol error, hence the wait.
    wl_surface_commit(wl_->surface);
    for (int i = 0; i < 50 && !wl_->configured; ++i) wl_display_roundtrip(wl_->display);
    // The unfinished window keeps its handles; closeOtherWindow() has to clear them before another
    // attempt.
    if (!wl_->configured) return false;
    wl_surface_attach(wl_->surface, wl_->buffer, 0, 0);
    wl_surface_damage(wl_->surface, 0, 0, w, h);
    wl_surface_commit(wl_->surface);
    wl_display_roundtrip(wl_->display);
    return true;
}

void WaylandSession::closeOtherWindow() {
    // The toplevel goes before its xdg_surface, and that before the wl_surface, as the protocol
    // demands. Nulling the handles permits repeated calls and a new window, and the roundtrip
    // makes sure the compositor has seen the end of this one.
    if (wl_->toplevel) xdg_toplevel_destroy(wl_->toplevel);
    if (wl_->shellSurface) xdg_surface_destroy(wl_->shellSurface);
    if (wl_->surface) wl_surface_destroy(wl_->surface);
    if (wl_->buffer) wl_buffer_destroy(wl_->buffer);
    wl_->toplevel = nullptr;
    wl_->shellSurface = nullptr;
    wl_->surface = nullptr;
    wl_->buffer = nullptr;
    if (wl_->display) wl_display_roundtrip(wl_->display);
}

bool WaylandSession::keys(const std::vector<std::string>& modifiers, const std::string& key) {
    std::vector<std::string> argv{"wtype"};
    // Modifiers are pressed, the key typed, then the modifiers released: "ctrl" with "a" becomes
    // wtype -M ctrl -k a -m ctrl.
    for (auto& m : modifiers) argv.insert(argv.end(), {"-M", m});
    argv.insert(argv.end(), {"-k", key});
    for (auto& m : modifiers) argv.insert(argv.end(), {"-m", m});
    return run(argv).status == 0;
}

bool WaylandProgramWindow::pressKeys(const std::string& combo) {
    std::vector<std::string> parts;
    // Splits at each plus sign, the last part being the key: "alt+F4" gives the modifier "alt" and
    // the key "F4", and "F4" alone has no modifiers.
    for (std::size_t from = 0;;) {
        auto plus = combo.find('+', from);
        parts.push_back(combo.substr(from, plus == std::string::npos ? std::string::npos : plus - from));
        if (plus == std::string::npos) break;
        from = plus + 1;
    }
    const std::string key = parts.back();
    parts.pop_back();
    return wl_.keys(parts, key);
}

// wl-paste would otherwise add a newline to text, and comparisons with the copied string would
// fail.
std::string WaylandProgramWindow::clipboardText() { return run({"wl-paste", "--no-newline"}).output; }

// The "--" ends the options, so text that begins with a dash is copied and not parsed.
bool WaylandProgramWindow::setClipboardText(const std::string& text) { return run({"wl-copy", "--", text}).status == 0; }

}  // namespace velkora::wtest
