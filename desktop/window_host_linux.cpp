// The window on Linux: the program's own window (WebKitGTK) with its tray item;
// when it cannot be made, an app-mode browser (the first of microsoft-edge,
// chromium, google-chrome on PATH), and failing that the default browser.
#include "desktop/window_host.hpp"

#include <gdk/gdkwayland.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <wayland-client.h>
#include <X11/Xlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "platform/log.hpp"
#include "desktop/tray_linux.hpp"
#include "desktop/web_view.hpp"
#include "desktop/web_view_linux.hpp"
#include "desktop/window_host_linux.hpp"
#include "desktop/window_system.hpp"
#include "platform/data_dir.hpp"
#include "platform/interface_url.hpp"
#include "platform/process.hpp"

namespace velkora {
namespace {

// The app-mode window needs one of several browsers here, none of them Edge as a rule.
constexpr std::string_view kNoBrowser = "Браузер не найден";

std::filesystem::path edgePath() {
    for (const char* name : {"microsoft-edge", "chromium", "google-chrome"})
        if (auto p = platform::findOnPath(name); !p.empty()) return p;
    return {};
}

}  // namespace

std::expected<std::vector<std::string>, std::string> edgeCmd(const std::string& address) {
    auto program = edgePath();
    if (program.empty()) return std::unexpected(std::string(kNoBrowser));
    std::error_code ec;
    auto profile = std::filesystem::absolute(platform::dataDir() / "window", ec);
    if (ec) profile = platform::dataDir() / "window";
    return appModeCommand(program.string(), profile.string(), address);
}

std::optional<std::string> startupIdToHandOn(const char* activationToken, const char* startupId) {
    if (!activationToken || !*activationToken) return std::nullopt;
    if (startupId && *startupId) return std::nullopt;
    return std::string(activationToken);
}

void handOnStartupToken() {
    if (auto id = startupIdToHandOn(std::getenv("XDG_ACTIVATION_TOKEN"), std::getenv("DESKTOP_STARTUP_ID")))
        ::setenv("DESKTOP_STARTUP_ID", id->c_str(), 1);
    ::unsetenv("XDG_ACTIVATION_TOKEN");
}

namespace {

// The host window and its view while they exist; only the window thread touches them.
GtkWidget* g_window = nullptr;
WebView* g_view = nullptr;

// Shown, de-iconified, raised and focused.
void showMain() {
    auto token = takeActivationToken();
    if (!g_window) return;
    gtk_widget_show(g_window);
    gtk_window_deiconify(GTK_WINDOW(g_window));
    guint32 now = GDK_CURRENT_TIME;
    GdkWindow* gw = gtk_widget_get_window(g_window);
    // A real server time stamp: window managers refuse focus for "current time".
    if (gw && GDK_IS_X11_WINDOW(gw)) now = gdk_x11_get_server_time(gw);
    // On Wayland a program may not raise itself: the compositor lets the window come
    // forward with the activation token of the start that asked, which GDK hands it
    // on this present (at the current time, which is how GDK takes the token).
    if (GdkDisplay* d = gdk_display_get_default(); !token.empty() && GDK_IS_WAYLAND_DISPLAY(d))
        gdk_wayland_display_set_startup_notification_id(d, token.c_str());
    gtk_window_present_with_time(GTK_WINDOW(g_window), now);
    if (g_view) signInAgainIfNeeded(*g_view);
}

// The same way out as every other: the loop ends, runWindow returns, and start-up
// stops the connection and puts the user's proxy back.
void closeMain() {
    if (g_window) gtk_window_close(GTK_WINDOW(g_window));
}

// The page's hit-test codes for the edges and corners, from 10.
GdkWindowEdge edgeOf(int code) {
    static constexpr GdkWindowEdge edges[] = {
        GDK_WINDOW_EDGE_WEST,       GDK_WINDOW_EDGE_EAST,       GDK_WINDOW_EDGE_NORTH,
        GDK_WINDOW_EDGE_NORTH_WEST, GDK_WINDOW_EDGE_NORTH_EAST, GDK_WINDOW_EDGE_SOUTH,
        GDK_WINDOW_EDGE_SOUTH_WEST, GDK_WINDOW_EDGE_SOUTH_EAST,
    };
    return edges[code - 10];
}

// The display went away (the session ended): like a close, the connection stops
// and the user's proxy comes back. Xlib allows no return from here.
int displayLost(Display*) { endSession(); }

// On Wayland GDK ends the process at once when the compositor goes; a watch on the
// same connection, of higher priority than GDK's own, sees the hang-up first.
void watchCompositor(GdkDisplay* display) {
    const int fd = wl_display_get_fd(gdk_wayland_display_get_wl_display(display));
    g_unix_fd_add_full(G_PRIORITY_HIGH, fd, static_cast<GIOCondition>(G_IO_HUP | G_IO_ERR),
                       +[](gint, GIOCondition, gpointer) -> gboolean { endSession(); }, nullptr, nullptr);
}

}  // namespace

namespace window_system {

std::string creationFailed(const std::string& cause) { return cause; }

void attach(WebView& view) {
    g_window = static_cast<GtkWidget*>(view.nativeHandle());
    g_view = &view;
    g_signal_connect(g_window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) {
                         g_window = nullptr;
                         g_view = nullptr;
                     }), nullptr);
    if (GdkDisplay* d = gdk_display_get_default(); GDK_IS_X11_DISPLAY(d)) XSetIOErrorHandler(displayLost);
    else if (GDK_IS_WAYLAND_DISPLAY(d)) watchCompositor(d);
}

void act(WebView& view, const std::string& binding, const std::string& argsJson) {
    auto* window = static_cast<GtkWidget*>(view.nativeHandle());
    if (!window) return;
    if (binding == "velkoraMin") {
        gtk_window_iconify(GTK_WINDOW(window));
    } else if (binding == "velkoraHide") {
        // Hidden, the window leaves the screen and the task list; the tray brings it back.
        gtk_widget_hide(window);
    } else {
        // Move and resize go to the window manager, and only while the button that
        // started them is still down.
        LinuxWindow* host = linuxWindow(view);
        PointerPress p;
        if (!host || !host->buttonHeld(p)) return;
        if (binding == "velkoraDrag") {
            gtk_window_begin_move_drag(GTK_WINDOW(window), p.button, p.xRoot, p.yRoot, p.time);
        } else if (auto code = resizeEdge(argsJson); binding == "velkoraResize" && code) {
            gtk_window_begin_resize_drag(GTK_WINDOW(window), edgeOf(*code), p.button, p.xRoot, p.yRoot, p.time);
        }
    }
}

void close(WebView&) {
    g_idle_add(+[](gpointer) -> gboolean { closeMain(); return G_SOURCE_REMOVE; }, nullptr);
}

// Handed to the window thread, where it finds the window gone once the loop has ended.
std::function<void()> showHook(WebView&) {
    return [] { g_idle_add(+[](gpointer) -> gboolean { showMain(); return G_SOURCE_REMOVE; }, nullptr); };
}

void addTray(WebView&) {
    trayAdd({showMain, closeMain}, std::filesystem::absolute(platform::dataDir() / "icons"));
}

}  // namespace window_system

std::expected<void, std::string> runWindow(bool hidden) {
    auto shown = runWebView(hidden);
    if (shown) return {};
    log("webview:", shown.error());
    if (shown.error() == kNoDisplay) {
        // Nothing can be shown here: the user learns an address that opens the
        // interface, with a ticket good for one sign-in within a minute. The log
        // names the fact and the bare address, never the ticket: it outlives the
        // minute and is read by others (support, bug reports); a second start makes
        // a fresh one.
        const std::string line = "нет дисплея: интерфейс доступен по адресу ";
        std::fprintf(stderr, "%s%s (действует один раз в течение минуты)\n", line.c_str(), launchURL().c_str());
        std::fflush(stderr);
        log(line + interfaceURL() + " (одноразовый адрес выведен в терминал)");
    }
    return runAppModeWindow();
}

void openURL(const std::string& address) {
    // Started before returning, so a process that exits right after still opens
    // the link; a hung xdg-open is killed after its time limit.
    auto opener = platform::spawn({"xdg-open", address});
    if (!opener) return;
    std::thread([p = std::shared_ptr<platform::Process>(std::move(*opener))] {
        if (!p->waitFor(std::chrono::seconds(10))) p->kill();
        p->wait();
    }).detach();
}

}  // namespace velkora
