// The controller wired to the program's real engine, proxy and clock.
#include <cstdlib>
#include <thread>

#include "velkora/build_settings.hpp"
#include "desktop/system_proxy.hpp"
#include "engine/config_builder.hpp"
#include "engine/other_vpn.hpp"
#include "engine/port_probe.hpp"
#include "engine/provision.hpp"
#include "engine/vpn.hpp"
#include "platform/data_dir.hpp"

namespace velkora {

// Fills the seams with thin lambdas that forward to the program's real functions. The default VPN
// constructor takes this set, and theVPN builds the one shared instance on it at its first call.
VpnSeams programVpnSeams() {
    VpnSeams s;
    s.otherVPN = [] { return otherVPN(); };
    s.buildConfig = [](std::string_view servers, std::string_view selected, std::string_view routing) {
        return buildConfig(servers, selected, routing);
    };
    s.coreExe = [] { return coreExe(); };
    s.spawn = [](const std::vector<std::string>& argv, const platform::SpawnOptions& options) {
        return platform::spawn(argv, options);
    };
    s.portAccepts = [](std::uint16_t port, std::chrono::milliseconds limit) { return loopbackAccepts(port, limit); };
    s.setProxy = [](std::string_view address) { return velkora::setProxy(address); };
    s.restoreProxy = [] { velkora::restoreProxy(); };
    s.nowMs = [] {
        using namespace std::chrono;
        // Counts from the Unix epoch, so 1.5 s after it gives 1500. This is wall time: it can jump
        // when the system clock is set.
        return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    };
    s.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    s.dataDir = [] { return platform::dataDir(); };
    s.checkTraffic = [](std::chrono::milliseconds limit, const std::atomic<bool>& cancel) {
        // Asks through the engine's own HTTP inbound, port 10809; `cancel` is the caller's live
        // flag, not a snapshot.
        return velkora::checkTraffic(settings::probeUrl, kHttpPort, limit, cancel);
    };
    // Read once per set of seams, so a later change does not reach an existing VPN; getenv gives
    // null when unset.
    s.checkPeriod = trafficCheckPeriod(std::getenv("VELKORA_TRAFFIC_CHECK_MS"));
    return s;
}

VPN::VPN() : VPN(programVpnSeams()) {}

// Concurrent first calls are safe: the language initialises a local static once.
VPN& theVPN() {
    // Never destroyed: shutdown paths call Stop themselves, and exit must not wait on watchers.
    static VPN* instance = new VPN();
    return *instance;
}

}  // namespace velkora
