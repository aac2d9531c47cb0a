#pragma once
// What a desktop panel does with a tray item, for the tests: owns the
// StatusNotifierWatcher name on the session bus, takes the item's registration,
// then reads the item and its menu and sends clicks, all through D-Bus.
#include <gio/gio.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace velkora::dtest {

class SniWatcher {
public:
    SniWatcher();  // serves the watcher from a thread of its own
    ~SniWatcher();
    bool owned();  // the watcher name is ours
    // The item that registered last, as "bus name" and object path; empty until then.
    bool waitForItem(std::chrono::milliseconds limit);
    std::string itemBus();
    std::string itemPath();

    // A property of org.kde.StatusNotifierItem, printed in GVariant text form.
    std::string itemProperty(const std::string& name);
    // com.canonical.dbusmenu.GetLayout(0, -1, []) printed as text.
    std::string menuLayout();
    // A call on the item (Activate) or its menu (Event "clicked"); the error text or "".
    std::string activate();
    std::string clickMenu(int id);
    // Whether the item's bus name still has an owner.
    bool itemOnBus();
    // How many times an item has sent the signal (NewIcon, NewToolTip...) so far.
    int signalCount(const std::string& name);

private:
    std::string call(const std::string& path, const char* iface, const char* method, GVariant* args,
                     GVariant** reply = nullptr);
    static void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                       GDBusMethodInvocation*, gpointer);
    static void onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                         gpointer);
    static GVariant* onProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
                                gpointer);

    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* bus_ = nullptr;
    std::thread thread_;
    std::mutex mu_;
    std::string itemBus_, itemPath_;
    bool owned_ = false, lost_ = false;
    std::map<std::string, int> signals_;
};

}  // namespace velkora::dtest
