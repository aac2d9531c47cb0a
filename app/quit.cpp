/*
 * Ends the process in a fixed order: proxy settings restored, VPN stopped, tray icon removed, then
 * exit.
 */
#include "app/quit.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "desktop/system_proxy.hpp"
#include "desktop/window_host.hpp"
#include "engine/vpn.hpp"

namespace velkora {

void endProcess() {
    // _Exit does not flush the C streams, so buffered output is written out first.
    std::fflush(nullptr);
    std::_Exit(0);
}

void stopConnectionForExit() {
    restoreProxyForExit();
    theVPN().Stop();
}

void startQuitTask() {
    std::thread([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stopConnectionForExit();
        trayRemove();
        endProcess();
    }).detach();
}

}  // namespace velkora
