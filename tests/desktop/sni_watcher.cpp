/*
 * Plays the watcher side of the StatusNotifier tray protocol on the session bus, so that tests can
 * see and drive a program's tray item without a desktop panel. The constructor starts a thread
 * with its own GLib main loop, and the bus calls, property reads and signals arrive there. What
 * they report goes into fields guarded by mu_, which test threads read by polling. Requests to the
 * item run the other way, as blocking calls on the test's own thread. Call owned() and then
 * waitForItem() before querying or activating the item.
 */
#include "tests/desktop/sni_watcher.hpp"

#include <future>

namespace velkora::dtest {
namespace {

// GDBus checks incoming calls against this description, so onCall can unpack its argument as one
// string without testing the type.
constexpr const char* kXml = R"xml(<node><interface name="org.kde.StatusNotifierWatcher">
<method name="RegisterStatusNotifierItem"><arg type="s" name="service" direction="in"/></method>
<method name="RegisterStatusNotifierHost"><arg type="s" name="service" direction="in"/></method>
<property name="RegisteredStatusNotifierItems" type="as" access="read"/>
<property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
<property name="ProtocolVersion" type="i" access="read"/>
</interface></node>)xml";

// Leaves the caller's reference to the value alone. Type annotations are off, but strings keep
// their quotes, so a text value prints as 'Active', quotes included.
std::string printed(GVariant* v) {
    if (!v) return "";
    gchar* text = g_variant_print(v, FALSE);
    std::string out = text;
    g_free(text);
    return out;
}

}  // namespace

SniWatcher::SniWatcher() {
    std::promise<void> ready;
    thread_ = std::thread([this, &ready] {
        context_ = g_main_context_new();
        // GDBus delivers callbacks to the context that is the thread's default at registration, so
        // this comes before the subscription, the object and the name.
        g_main_context_push_thread_default(context_);
        loop_ = g_main_loop_new(context_, FALSE);
        bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        guint object = 0, name = 0, signals = 0;
        if (bus_) {
            // The item's change signals, from whoever sends them, as a panel hears them.
            signals = g_dbus_connection_signal_subscribe(bus_, nullptr, "org.kde.StatusNotifierItem", nullptr,
                                                         nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, onSignal, this,
                                                         nullptr);
            static const GDBusInterfaceVTable table{onCall, onProperty, nullptr, {}};
            GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
            object = g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", info->interfaces[0], &table,
                                                       this, nullptr, nullptr);
            g_dbus_node_info_unref(info);
            // The name is requested after the object is registered, so whoever sees the name
            // appear can already call it.
            name = g_bus_own_name_on_connection(
                bus_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                +[](GDBusConnection*, const gchar*, gpointer self) {
                    auto* me = static_cast<SniWatcher*>(self);
                    std::lock_guard lock(me->mu_);
                    me->owned_ = true;
                },
                +[](GDBusConnection*, const gchar*, gpointer self) {
                    auto* me = static_cast<SniWatcher*>(self);
                    std::lock_guard lock(me->mu_);
                    // Lets owned() give up at once when the name is taken, instead of using up its
                    // whole wait.
                    me->lost_ = true;
                },
                this, nullptr);
        }
        // By now context_, loop_ and bus_ are set, so the constructor may return. The name may
        // still be pending, which is what owned() waits for.
        ready.set_value();
        g_main_loop_run(loop_);
        // The session bus connection is the process's one: a later watcher in this
        // process must find the name and the object free again.
        if (signals) g_dbus_connection_signal_unsubscribe(bus_, signals);
        if (name) g_bus_unown_name(name);
        if (object) g_dbus_connection_unregister_object(bus_, object);
        if (bus_) g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
        g_main_context_pop_thread_default(context_);
    });
    ready.get_future().wait();
}

SniWatcher::~SniWatcher() {
    // Quitting from inside the loop's context also works if the loop has not started yet: the
    // request stays queued until it runs, where a direct quit would be lost.
    g_main_context_invoke(context_, +[](gpointer loop) -> gboolean { g_main_loop_quit(static_cast<GMainLoop*>(loop)); return G_SOURCE_REMOVE; }, loop_);
    // The thread uses this object and the three GLib objects until it ends, so they are released
    // only after the join.
    thread_.join();
    if (bus_) g_object_unref(bus_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
}

// Polls up to 200 times at 10 ms, about two seconds, and stops early once the bus has answered
// either way.
bool SniWatcher::owned() {
    for (int i = 0; i < 200; ++i) {
        {
            std::lock_guard lock(mu_);
            if (owned_ || lost_) return owned_;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

void SniWatcher::onCall(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                        GVariant* args, GDBusMethodInvocation* invocation, gpointer self) {
    auto* me = static_cast<SniWatcher*>(self);
    if (std::string(method) == "RegisterStatusNotifierItem") {
        const gchar* service = nullptr;
        g_variant_get(args, "(&s)", &service);
        // Only one item is remembered; a later registration replaces the earlier one. A sender
        // :1.42 registering "/a/b" gives bus :1.42 and path /a/b.
        std::lock_guard lock(me->mu_);
        // An item names either its bus name (object at /StatusNotifierItem) or its path.
        if (service[0] == '/') {
            me->itemBus_ = sender;
            me->itemPath_ = service;
        } else {
            me->itemBus_ = service;
            me->itemPath_ = "/StatusNotifierItem";
        }
    }
    // Each declared method has no result, so an empty reply serves them both, host registration
    // included.
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

void SniWatcher::onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal, GVariant*,
                          gpointer self) {
    auto* me = static_cast<SniWatcher*>(self);
    std::lock_guard lock(me->mu_);
    ++me->signals_[signal];
}

int SniWatcher::signalCount(const std::string& name) {
    std::lock_guard lock(mu_);
    auto it = signals_.find(name);
    return it == signals_.end() ? 0 : it->second;
}

GVariant* SniWatcher::onProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                 GError**, gpointer self) {
    auto* me = static_cast<SniWatcher*>(self);
    std::string p = name;
    if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (p == "ProtocolVersion") return g_variant_new_int32(0);
    std::lock_guard lock(me->mu_);
    const gchar* items[] = {me->itemBus_.c_str(), nullptr};
    // The explicit length gives an empty array before an item registers, not an array holding one
    // empty string. The strings are copied while the lock is held.
    return g_variant_new_strv(items, me->itemBus_.empty() ? 0 : 1);
}

bool SniWatcher::waitForItem(std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        {
            std::lock_guard lock(mu_);
            if (!itemBus_.empty()) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::string SniWatcher::itemBus() {
    std::lock_guard lock(mu_);
    return itemBus_;
}
std::string SniWatcher::itemPath() {
    std::lock_guard lock(mu_);
    return itemPath_;
}

// Returns an empty string on success, otherwise the error text. A non-null reply pointer is filled
// on success only, and the caller must then unref it. The lock is not held during the call, so the
// loop thread can go on recording what the item sends meanwhile.
std::string SniWatcher::call(const std::string& path, const char* iface, const char* method, GVariant* args,
                             GVariant** reply) {
    GError* error = nullptr;
    GVariant* r = g_dbus_connection_call_sync(bus_, itemBus().c_str(), path.c_str(), iface, method, args, nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!r) {
        // GLib's argument checks, for instance on an empty bus name, return null without setting
        // an error.
        std::string text = error ? error->message : "failed";
        if (error) g_error_free(error);
        return text;
    }
    if (reply) *reply = r;
    else g_variant_unref(r);
    return "";
}

std::string SniWatcher::itemProperty(const std::string& name) {
    GVariant* reply = nullptr;
    auto error = call(itemPath(), "org.freedesktop.DBus.Properties", "Get",
                      g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()), &reply);
    if (!error.empty()) return "error: " + error;
    GVariant* value = nullptr;
    // Get wraps its result in a variant; this takes out the inner value as a separate reference,
    // so both are released below.
    g_variant_get(reply, "(v)", &value);
    auto out = printed(value);
    g_variant_unref(value);
    g_variant_unref(reply);
    return out;
}

std::string SniWatcher::menuLayout() {
    std::string menu = itemProperty("Menu");  // objectpath '/...'
    auto q = menu.find('\'');
    if (q == std::string::npos) return "no menu: " + menu;
    // Keeps what stands between the first and last quote: for '/MenuBar' they are at 0 and 9, so 8
    // characters from index 1.
    std::string path = menu.substr(q + 1, menu.rfind('\'') - q - 1);
    GVariant* reply = nullptr;
    // Asks for the whole tree: root entry 0, unlimited depth -1, and an empty name list for all
    // properties.
    auto error = call(path, "com.canonical.dbusmenu", "GetLayout",
                      g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), &reply);
    if (!error.empty()) return "error: " + error;
    auto out = printed(reply);
    g_variant_unref(reply);
    return out;
}

std::string SniWatcher::activate() {
    return call(itemPath(), "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 0, 0));
}

std::string SniWatcher::clickMenu(int id) {
    std::string menu = itemProperty("Menu");
    auto q = menu.find('\'');
    if (q == std::string::npos) return "no menu";
    std::string path = menu.substr(q + 1, menu.rfind('\'') - q - 1);
    return call(path, "com.canonical.dbusmenu", "Event",
                g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
}

bool SniWatcher::itemOnBus() {
    // Asks the bus itself, not the item, so the answer comes even when the item's program is gone.
    // A failed call counts as absent.
    GVariant* r = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "NameHasOwner",
                                              g_variant_new("(s)", itemBus().c_str()), G_VARIANT_TYPE("(b)"),
                                              G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (!r) return false;
    gboolean has = FALSE;
    g_variant_get(r, "(b)", &has);
    g_variant_unref(r);
    return has;
}

}  // namespace velkora::dtest
