// The bridge wired to the program's own pieces.
#include <atomic>

#include "app/bridge.hpp"
#include "app/quit.hpp"
#include "desktop/autostart.hpp"
#include "desktop/clipboard.hpp"
#include "desktop/device_facts.hpp"
#include "desktop/window_host.hpp"
#include "platform/data_dir.hpp"
#include "platform/interface_url.hpp"
#include "velkora/build_settings.hpp"

namespace velkora {

BridgeServices programBridgeServices() {
    BridgeServices s;
    s.quit = [] { startQuitTask(); };
    s.show = [](std::string token) {
        // A raised window and a ticket that could not be issued both give an empty reply.
        if (callShowHook(token)) return std::string();
        auto ticket = launchTickets().issue();
        return ticket ? ticketURL(*ticket) : std::string();
    };
    s.copy = [](std::string text) { clipboardSet(text); };
    s.paste = [] { return clipboardGet(); };
    s.hwid = [] { return hwid(); };
    s.osVersion = [] { return osVersion(); };
    s.openUrl = [](std::string address) { openURL(address); };
    s.autostart = [](std::string value) { return autostartCommand(value); };
    s.firstLoad = [] {
        // exchange returns the old value: the first call gets false and answers true, later ones
        // get true and answer false. Being atomic, it lets only one of two simultaneous requests
        // win.
        static std::atomic<bool> asked{false};
        return !asked.exchange(true);
    };
    s.unwritableFolder = [] { return platform::unwritableDataDir(); };
    // start, stop, state and watched are not assigned in this function; calling an empty
    // std::function throws.
    wireVpn(s, theVPN());
    s.buildStamp = settings::buildStamp;
    s.model = kDeviceModel;
    s.version = kClientVersion;
    return s;
}

http::Response bridge(const http::Request& request) {
    // Built once, on the first request; the language makes concurrent first calls wait for it.
    static const BridgeServices services = programBridgeServices();
    return bridge(request, services);
}

}  // namespace velkora
