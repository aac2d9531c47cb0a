/*
 * Brings the program down in a fixed order: proxy settings back, VPN stopped, tray icon removed,
 * process ended. endProcess runs no destructors, so whatever must be cleaned up has to happen
 * before it.
 */
#include "app/quit.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "desktop/system_proxy.hpp"
#include "desktop/window_host.hpp"
#include "engine/vpn.hpp"
#include "platform/log.hpp"

namespace velkora {

void endProcess() {
    // _Exit need not flush stdio buffers, so buffered output could be lost without this.
    std::fflush(nullptr);
    std::_Exit(0);
}

void stopConnectionForExit() {
    // Read before Stop, so the log line can show both states.
    auto was = theVPN().State().state;
    restoreProxyForExit();
    theVPN().Stop();
    log("disconnect at exit:", "was " + was + ", now", theVPN().State().state);
}

void startQuitTask() {
    logQuit("bridge quit");
    std::thread([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stopConnectionForExit();
        trayRemove();
        endProcess();
    }).detach();
}

}  // namespace velkora
