// The StatusNotifier item and its dbusmenu, served on the session bus from the
// window thread's main loop. Written against the D-Bus interfaces directly: the
// indicator library in the distribution has no tooltip and no activation.
#include "desktop/tray_linux.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "desktop/tray_state.hpp"
#include "desktop/web_view_linux.hpp"
#include "desktop/window_host.hpp"
#include "embedded/resources_icon_off_svg.hpp"
#include "platform/log.hpp"

namespace velkora {
namespace {

// Shows the connection state as a panel icon with a tooltip and a small menu, by exporting an item
// object and a menu object on the session bus. trayAdd fills the one g_tray record, registers both
// objects, claims a bus name, watches for the panel's watcher and starts a timer. From then on
// panels pull: itemProperty, itemCall and menuCall answer from g_tray on the main loop, while
// followState polls trayConnected() and signals a change so that panels read again. trayRemove
// undoes this at most once, guarded by g_present, and leaves g_tray allocated for callbacks that
// still run.
constexpr const char* kTitle = "VELKORA VPN";
constexpr const char* kIconName = "velkora-vpn";
constexpr const char* kIconOffName = "velkora-vpn-off";  // the disconnected look
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";

// Menu item ids: the two commands keep their numbers; 3 is the separator between them.
constexpr int kOpenId = 1;
// These ids go out in GetLayout and come back in Event, so both directions must use the same
// numbers. The root of the menu is id 0, written as a plain 0 below.
constexpr int kQuitId = 2;
constexpr int kSeparatorId = 3;

// GDBus checks incoming calls against this description before itemCall or itemProperty runs, which
// is why those can unpack arguments without testing their types. A property added here also needs
// a branch in itemProperty.
constexpr const char* kItemXml = R"xml(<node><interface name="org.kde.StatusNotifierItem">
<property name="Category" type="s" access="read"/><property name="Id" type="s" access="read"/>
<property name="Title" type="s" access="read"/><property name="Status" type="s" access="read"/>
<property name="WindowId" type="i" access="read"/><property name="IconName" type="s" access="read"/>
<property name="IconThemePath" type="s" access="read"/><property name="IconPixmap" type="a(iiay)" access="read"/>
<property name="OverlayIconName" type="s" access="read"/><property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
<property name="AttentionIconName" type="s" access="read"/><property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
<property name="AttentionMovieName" type="s" access="read"/><property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
<property name="ItemIsMenu" type="b" access="read"/><property name="Menu" type="o" access="read"/>
<method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
<method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
<method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
<method name="ProvideXdgActivationToken"><arg name="token" type="s" direction="in"/></method>
<method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
<signal name="NewTitle"/><signal name="NewIcon"/><signal name="NewToolTip"/><signal name="NewStatus"><arg type="s"/></signal>
</interface></node>)xml";

// The out types matter as well: GDBus compares each reply of menuCall with them, so a format
// string there and its signature here have to change together.
constexpr const char* kMenuXml = R"xml(<node><interface name="com.canonical.dbusmenu">
<property name="Version" type="u" access="read"/><property name="TextDirection" type="s" access="read"/>
<property name="Status" type="s" access="read"/><property name="IconThemePath" type="as" access="read"/>
<method name="GetLayout"><arg type="i" name="parentId" direction="in"/><arg type="i" name="recursionDepth" direction="in"/>
<arg type="as" name="propertyNames" direction="in"/><arg type="u" name="revision" direction="out"/>
<arg type="(ia{sv}av)" name="layout" direction="out"/></method>
<method name="GetGroupProperties"><arg type="ai" name="ids" direction="in"/><arg type="as" name="propertyNames" direction="in"/>
<arg type="a(ia{sv})" name="properties" direction="out"/></method>
<method name="GetProperty"><arg type="i" name="id" direction="in"/><arg type="s" name="name" direction="in"/>
<arg type="v" name="value" direction="out"/></method>
<method name="Event"><arg type="i" name="id" direction="in"/><arg type="s" name="eventId" direction="in"/>
<arg type="v" name="data" direction="in"/><arg type="u" name="timestamp" direction="in"/></method>
<method name="EventGroup"><arg type="a(isvu)" name="events" direction="in"/><arg type="ai" name="idErrors" direction="out"/></method>
<method name="AboutToShow"><arg type="i" name="id" direction="in"/><arg type="b" name="needUpdate" direction="out"/></method>
<method name="AboutToShowGroup"><arg type="ai" name="ids" direction="in"/><arg type="ai" name="updatesNeeded" direction="out"/>
<arg type="ai" name="idErrors" direction="out"/></method>
<signal name="ItemsPropertiesUpdated"><arg type="a(ia{sv})"/><arg type="a(ias)"/></signal>
<signal name="LayoutUpdated"><arg type="u"/><arg type="i"/></signal>
<signal name="ItemActivationRequested"><arg type="i"/><arg type="u"/></signal>
</interface></node>)xml";

// trayAdd initialises the first six members by position, from actions to pixmapsOff, so their
// order can't change without changing that call.
struct Tray {
    TrayActions actions;
    std::string iconFolder;
    std::string busName;
    GDBusConnection* bus = nullptr;
    GVariant* pixmaps = nullptr;     // a(iiay) of the connected look, floating reference sunk once
    GVariant* pixmapsOff = nullptr;  // the same of the disconnected look
    bool connected = false;          // what the item shows now; window thread only
    // GLib hands out ids above zero, so 0 means not registered or not started.
    guint itemId = 0, menuId = 0, ownerId = 0, watchId = 0, stateTimer = 0;
};

Tray* g_tray = nullptr;              // lives until the process ends
// Set as the last step of trayAdd and cleared by an exchange in trayRemove, so of several
// concurrent removals just one does the work.
std::atomic<bool> g_present{false};  // the item is on the bus

// The disconnected look, drawn from its own artwork as the program's icon is.
GdkPixbuf* offIcon(int size) {
    auto svg = embedded::resources_icon_off_svg();
    // Null when gdk-pixbuf has no SVG loader installed; the callers then go without this look.
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("svg", nullptr);
    if (!loader) return nullptr;
    // The size has to be set before any data is written, because the loader applies it while
    // decoding.
    gdk_pixbuf_loader_set_size(loader, size, size);
    bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(svg.data()), svg.size(), nullptr);
    // The close stands left of && so that it runs even after a failed write. It can also fail by
    // itself, when the data ends too early, so both results count.
    ok = gdk_pixbuf_loader_close(loader, nullptr) && ok;
    GdkPixbuf* icon = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    // The loader owns the pixbuf it returns. Without this extra reference the icon would go away
    // with the loader on the next line; the caller releases it.
    if (icon) g_object_ref(icon);
    g_object_unref(loader);
    return icon;
}

// May return null. Both callers unref the result, so either branch has to hand over a reference of
// its own.
GdkPixbuf* stateIcon(bool connected, int size) { return connected ? programIcon(size) : offIcon(size); }

// ARGB32 in network byte order, as the protocol wants it, for panels that do not
// look the icon up by name.
GVariant* iconPixmaps(bool connected) {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
    // A size that can't be drawn is skipped, so the list may be shorter or even empty; it stays a
    // valid a(iiay) because the builder was given the full type.
    for (int size : {16, 22, 24, 32, 48, 64}) {
        GdkPixbuf* raw = stateIcon(connected, size);
        if (!raw) continue;
        // The loop below reads four bytes a pixel, so an image without alpha gets an opaque
        // channel first. Either branch yields a separate reference, which lets raw be released
        // right after.
        GdkPixbuf* icon = gdk_pixbuf_get_has_alpha(raw) ? GDK_PIXBUF(g_object_ref(raw)) : gdk_pixbuf_add_alpha(raw, FALSE, 0, 0, 0);
        g_object_unref(raw);
        // Rows may be padded, so the step from row to row is the stride and not w * 4.
        int w = gdk_pixbuf_get_width(icon), h = gdk_pixbuf_get_height(icon), stride = gdk_pixbuf_get_rowstride(icon);
        const guchar* px = gdk_pixbuf_read_pixels(icon);
        std::string argb;
        argb.reserve(static_cast<size_t>(w) * h * 4);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                // With a stride of 64, the pixel at x = 3, y = 2 starts at 2 * 64 + 3 * 4 = 140.
                const guchar* p = px + y * stride + x * 4;
                // Pixbuf order is R, G, B, A and alpha moves to the front: 255, 128, 0, 255
                // becomes 255, 255, 128, 0. Writing single bytes gives the same result on any host
                // byte order.
                argb += static_cast<char>(p[3]);
                argb += static_cast<char>(p[0]);
                argb += static_cast<char>(p[1]);
                argb += static_cast<char>(p[2]);
            }
        g_object_unref(icon);
        // The array copies the data, so argb may end with this pass of the loop. A 22 by 22 icon
        // gives 1936 bytes.
        GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
        g_variant_builder_add(&list, "(ii@ay)", w, h, bytes);
    }
    // Sinking turns the floating reference into an owned one, as the value is kept in g_tray and
    // handed out many times.
    return g_variant_ref_sink(g_variant_builder_end(&list));
}

// The element type is passed explicitly because an empty array has no child to take it from.
GVariant* emptyPixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

GVariant* itemProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError** error,
                       gpointer) {
    // A std::string makes the comparisons below compare text; two plain char pointers would
    // compare addresses.
    const std::string p = name;
    Tray& t = *g_tray;
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    // The id stays the same in both looks, so a panel keeps seeing one item; only IconName follows
    // the state.
    if (p == "Id") return g_variant_new_string(kIconName);
    if (p == "Title") return g_variant_new_string(kTitle);
    if (p == "Status") return g_variant_new_string("Active");
    if (p == "WindowId") return g_variant_new_int32(0);
    if (p == "IconName") return g_variant_new_string(t.connected ? kIconName : kIconOffName);
    if (p == "IconThemePath") return g_variant_new_string(t.iconFolder.c_str());
    // GDBus consumes a reference of what is returned here. The extra one keeps the stored pixmaps
    // alive; without it repeated reads would free them.
    if (p == "IconPixmap") return g_variant_ref(t.connected ? t.pixmaps : t.pixmapsOff);
    if (p == "OverlayIconName" || p == "AttentionIconName" || p == "AttentionMovieName") return g_variant_new_string("");
    if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return emptyPixmaps();
    // The temporary string lives until g_variant_new has copied it, and it supplies the
    // terminating nul that a string_view does not promise.
    if (p == "ToolTip")
        return g_variant_new("(s@a(iiay)ss)", t.connected ? kIconName : kIconOffName, emptyPixmaps(),
                             std::string(trayTip(t.connected)).c_str(), "");
    // False tells the panel that a left click means Activate; with true it would open the menu
    // instead.
    if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (p == "Menu") return g_variant_new_object_path(kMenuPath);
    // A null result must come with the error set, since GDBus turns that error into the reply.
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return nullptr;
}

void itemCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* args,
              GDBusMethodInvocation* call, gpointer) {
    const std::string m = method;
    // Activation is a left click on the icon: the window comes back. The menu is
    // the panel's to draw from the dbusmenu object.
    if (m == "Activate" || m == "SecondaryActivate") {
        // Either callback may be empty, and calling an empty std::function throws.
        if (g_tray->actions.open) g_tray->actions.open();
    } else if (m == "ProvideXdgActivationToken") {
        // A panel on Wayland hands the token of the click before the activation: with
        // it the compositor lets the window come forward.
        const gchar* token = nullptr;
        // The &s format borrows the text from args, so it is neither freed here nor valid after
        // the reply.
        g_variant_get(args, "(&s)", &token);
        setActivationToken(token ? token : "");
    }
    // Shared by every branch, including methods that do nothing here such as Scroll and
    // ContextMenu: each call needs exactly one reply, and no method of the item has out arguments.
    g_dbus_method_invocation_return_value(call, nullptr);
}

// One menu entry's properties (all of them: panels ask for few enough).
GVariant* entryProperties(int id) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    switch (id) {
        // Id 0 is the invisible root; this property tells the panel that it has children to show.
        case 0: g_variant_builder_add(&b, "{sv}", "children-display", g_variant_new_string("submenu")); break;
        // The label is passed without its length, so its data has to end in a nul, as a string
        // literal's does.
        case kOpenId: g_variant_builder_add(&b, "{sv}", "label", g_variant_new_string(kTrayOpenLabel.data())); break;
        case kSeparatorId: g_variant_builder_add(&b, "{sv}", "type", g_variant_new_string("separator")); break;
        case kQuitId: g_variant_builder_add(&b, "{sv}", "label", g_variant_new_string(kTrayQuitLabel.data())); break;
    }
    // An unknown id yields an empty dictionary, not null. GetProperty relies on that to answer
    // with "no such property".
    return g_variant_builder_end(&b);
}

// The root counts as known, because panels ask for the layout and properties of 0 as well.
bool knownEntry(int id) { return id == 0 || id == kOpenId || id == kSeparatorId || id == kQuitId; }

GVariant* entryLayout(int id, bool withChildren) {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    // The recursion is one level deep: the root with children holds entries 1, 3 and 2 in that
    // order, and each of those carries an empty list.
    if (id == 0 && withChildren)
        for (int child : {kOpenId, kSeparatorId, kQuitId})
            g_variant_builder_add(&children, "v", entryLayout(child, false));
    // Passing the builder for av also ends it, and @a{sv} takes over the floating dictionary, so
    // nothing is left to release here.
    return g_variant_new("(i@a{sv}av)", id, entryProperties(id), &children);
}

void menuEvent(int id, const std::string& event) {
    // Panels also report events such as hovering and opening, which need no action.
    if (event != "clicked") return;
    // Answered first, run on a later turn: quitting ends the loop that replies.
    auto run = [](gpointer p) -> gboolean {
        // The id travels inside the pointer itself, so there is nothing to allocate or free.
        // g_tray is still valid here even if trayRemove ran in between.
        int chosen = GPOINTER_TO_INT(p);
        if (chosen == kOpenId && g_tray->actions.open) g_tray->actions.open();
        if (chosen == kQuitId && g_tray->actions.quit) {
            logQuit("tray menu");
            g_tray->actions.quit();
        }
        // One run for each click; returning G_SOURCE_CONTINUE would repeat the command on every
        // idle turn.
        return G_SOURCE_REMOVE;
    };
    // The root and the separator have no command, so a click reported for them queues nothing.
    if (id == kOpenId || id == kQuitId) g_idle_add(run, GINT_TO_POINTER(id));
}

void menuCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* args,
              GDBusMethodInvocation* call, gpointer) {
    const std::string m = method;
    if (m == "GetLayout") {
        gint32 parent = 0, depth = -1;
        // The null skips the list of wanted property names: entryProperties returns the full set
        // whatever was asked.
        g_variant_get(args, "(ii^a&s)", &parent, &depth, nullptr);
        if (!knownEntry(parent)) {
            g_dbus_method_invocation_return_dbus_error(call, "com.canonical.dbusmenu.Error", "no such item");
            return;
        }
        // Depth 0 asks for the entry alone. Depth -1 (everything) and 1 or more give the same
        // answer, as the menu has a single level. The revision stays 1 because the layout does not
        // change.
        g_dbus_method_invocation_return_value(call, g_variant_new("(u@(ia{sv}av))", 1u, entryLayout(parent, depth != 0)));
    } else if (m == "GetGroupProperties") {
        GVariantIter* ids = nullptr;
        g_variant_get(args, "(ai^a&s)", &ids, nullptr);
        GVariantBuilder out;
        g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
        gint32 id = 0;
        // Unknown ids are left out without an error: asked for 1, 9 and 2, the reply holds 1 and
        // 2.
        while (g_variant_iter_next(ids, "i", &id))
            if (knownEntry(id)) g_variant_builder_add(&out, "(i@a{sv})", id, entryProperties(id));
        g_variant_iter_free(ids);
        g_dbus_method_invocation_return_value(call, g_variant_new("(a(ia{sv}))", &out));
    } else if (m == "GetProperty") {
        gint32 id = 0;
        const gchar* name = nullptr;
        g_variant_get(args, "(i&s)", &id, &name);
        GVariant* props = entryProperties(id);
        GVariant* value = g_variant_lookup_value(props, name, nullptr);
        // props is still floating, so it is sunk first and then released. value survives this, as
        // the lookup returned a reference of its own.
        g_variant_unref(g_variant_ref_sink(props));
        if (!value) {
            g_dbus_method_invocation_return_dbus_error(call, "com.canonical.dbusmenu.Error", "no such property");
            return;
        }
        g_dbus_method_invocation_return_value(call, g_variant_new("(v)", value));
        // The reply took its own reference to the value, so the one from the lookup is dropped
        // here.
        g_variant_unref(value);
    } else if (m == "Event") {
        gint32 id = 0;
        const gchar* event = nullptr;
        g_variant_get(args, "(i&svu)", &id, &event, nullptr, nullptr);
        // Copied because event points into args, which may be freed once the reply has consumed
        // the call.
        std::string e = event;
        g_dbus_method_invocation_return_value(call, nullptr);
        menuEvent(id, e);
    } else if (m == "EventGroup") {
        GVariantIter* events = nullptr;
        g_variant_get(args, "(a(isvu))", &events);
        gint32 id = 0;
        const gchar* event = nullptr;
        GVariant* data = nullptr;
        guint32 ts = 0;
        GVariantBuilder errors;
        g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
        std::vector<std::pair<int, std::string>> chosen;
        // iter_next leaves cleanup to the loop body: data is a new reference to release on each
        // pass, while event is only borrowed.
        while (g_variant_iter_next(events, "(i&svu)", &id, &event, &data, &ts)) {
            // Known ids are kept for after the reply and the rest are reported back: events for 1
            // and 7 run entry 1 and return [7].
            if (knownEntry(id)) chosen.emplace_back(id, event);
            else g_variant_builder_add(&errors, "i", id);
            g_variant_unref(data);
        }
        g_variant_iter_free(events);
        g_dbus_method_invocation_return_value(call, g_variant_new("(ai)", &errors));
        for (auto& [i, e] : chosen) menuEvent(i, e);
    } else if (m == "AboutToShow") {
        // The menu is the same at each opening, so the panel never has to fetch it again.
        g_dbus_method_invocation_return_value(call, g_variant_new("(b)", FALSE));
    } else if (m == "AboutToShowGroup") {
        g_dbus_method_invocation_return_value(call, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                                                  g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
    } else {
        // Each method in kMenuXml has a branch above; this keeps a call from staying unanswered if
        // one is declared there without a branch here.
        g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.UnknownMethod", method);
    }
}

GVariant* menuProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError** error,
                       gpointer) {
    const std::string p = name;
    if (p == "Version") return g_variant_new_uint32(3);
    if (p == "TextDirection") return g_variant_new_string("ltr");
    if (p == "Status") return g_variant_new_string("normal");
    // An empty list, as the menu entries carry no icons.
    if (p == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return nullptr;
}

// A panel (or a restarted one) is there: tell its watcher about the item.
void watcherAppeared(GDBusConnection* bus, const gchar*, const gchar* owner, gpointer) {
    // Sent to the owner's unique name, so it reaches the very watcher that appeared. No callback
    // is given, so the call does not wait and a refusal goes unnoticed.
    g_dbus_connection_call(bus, owner, "/StatusNotifierWatcher", kWatcher, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", g_tray->busName.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                           nullptr, nullptr, nullptr);
}

// The icon files, both looks, for panels that look the name up in IconThemePath.
void writeIconFiles(const std::filesystem::path& folder) {
    // One error code serves both filesystem calls so that they don't throw; a folder that can't be
    // written just leaves the files out.
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    for (bool connected : {true, false}) {
        GdkPixbuf* icon = stateIcon(connected, 256);
        if (!icon) continue;
        auto file = (folder / (std::string(connected ? kIconName : kIconOffName) + ".png")).string();
        auto temp = file + ".tmp";
        // Saved under a temporary name in the same folder and then renamed, so a panel reading the
        // icon sees the old file or the new one, not half of one.
        if (gdk_pixbuf_save(icon, temp.c_str(), "png", nullptr, nullptr)) std::filesystem::rename(temp, file, ec);
        g_object_unref(icon);
    }
}

// The connection's state, looked at on the window thread's loop: on a change the
// item tells the panels, which then read the icon and the tooltip again.
gboolean followState(gpointer) {
    // Continues even when the flag is clear, because trayRemove removes the source by its id;
    // ending it here too would make that id stale.
    if (!g_present) return G_SOURCE_CONTINUE;
    bool now = trayConnected();
    if (now == g_tray->connected) return G_SOURCE_CONTINUE;
    // Stored before the signals go out, since the reads they cause are answered from this field.
    g_tray->connected = now;
    for (const char* signal : {"NewIcon", "NewToolTip"})
        g_dbus_connection_emit_signal(g_tray->bus, nullptr, kItemPath, kItemInterface, signal, nullptr, nullptr);
    return G_SOURCE_CONTINUE;
}

}  // namespace

void trayAdd(TrayActions actions, const std::filesystem::path& iconFolder) {
    // g_tray is never reset, so a later call does nothing, even after trayRemove.
    if (g_tray) return;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return;  // no session bus: no icon, nothing to report
    // Written before the item is announced, so a panel that looks up the icon name at once can
    // find the file.
    writeIconFiles(iconFolder);
    // The process id keeps names of parallel instances apart: process 4321 gets
    // org.kde.StatusNotifierItem-4321-1.
    g_tray = new Tray{std::move(actions), iconFolder.string(),
                      "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1", bus, iconPixmaps(true),
                      iconPixmaps(false)};
    // Read before the objects are registered, so the first panel to ask already gets the right
    // look.
    g_tray->connected = trayConnected();

    // No setter is given because the properties are read-only. Calls are delivered on the main
    // context of the thread that registers, so trayAdd must run on the window thread.
    static const GDBusInterfaceVTable itemTable{itemCall, itemProperty, nullptr, {}};
    static const GDBusInterfaceVTable menuTable{menuCall, menuProperty, nullptr, {}};
    GDBusNodeInfo* item = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
    GDBusNodeInfo* menu = g_dbus_node_info_new_for_xml(kMenuXml, nullptr);
    g_tray->itemId = g_dbus_connection_register_object(bus, kItemPath, item->interfaces[0], &itemTable, nullptr,
                                                       nullptr, nullptr);
    g_tray->menuId = g_dbus_connection_register_object(bus, kMenuPath, menu->interfaces[0], &menuTable, nullptr,
                                                       nullptr, nullptr);
    // The registrations keep their own references to the interface descriptions, so the parsed
    // nodes can go.
    g_dbus_node_info_unref(item);
    g_dbus_node_info_unref(menu);
    if (!g_tray->itemId || !g_tray->menuId) return;
    // The objects are up before the name is, so whoever sees the name can query them immediately.
    g_tray->ownerId = g_bus_own_name_on_connection(bus, g_tray->busName.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, nullptr,
                                                   nullptr, nullptr, nullptr);
    // The callback also fires for a watcher that is already running, so a panel present now and
    // one started later take the same path.
    g_tray->watchId = g_bus_watch_name_on_connection(bus, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE, watcherAppeared,
                                                     nullptr, nullptr, nullptr);
    // Before the flag: a removal on another thread that sees the flag also sees the timer.
    g_tray->stateTimer = g_timeout_add(static_cast<guint>(kTrayStatePeriod.count()), followState, nullptr);
    g_present = true;
}

void trayRemove() {
    if (!g_present.exchange(false)) return;
    // The timer sees the flag clear from now on; removing its source is safe from any thread.
    if (g_tray->stateTimer) g_source_remove(g_tray->stateTimer);
    // Dropping the bus name is what takes the item off every panel.
    g_bus_unwatch_name(g_tray->watchId);
    // Names are given up before the objects, so the item is withdrawn while it can still answer.
    g_bus_unown_name(g_tray->ownerId);
    g_dbus_connection_unregister_object(g_tray->bus, g_tray->itemId);
    g_dbus_connection_unregister_object(g_tray->bus, g_tray->menuId);
    // Waits until queued messages are written out, so that a process ending right after this call
    // does not lose them.
    g_dbus_connection_flush_sync(g_tray->bus, nullptr, nullptr);
}

}  // namespace velkora
