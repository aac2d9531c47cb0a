#include "app/startup.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/log.hpp"
#include "app/access_key.hpp"
#include "platform/interface_url.hpp"
#include "app/quit.hpp"
#include "app/routes.hpp"
#include "app/server.hpp"
#include "app/takeover.hpp"
#include "desktop/autostart.hpp"
#include "desktop/system_proxy.hpp"
#include "desktop/tray_state.hpp"
#include "desktop/window_host.hpp"
#include "engine/vpn.hpp"
#include "platform/data_dir.hpp"
#include "platform/memory.hpp"
#include "platform/signals.hpp"

namespace velkora {

namespace {
std::atomic<bool> g_serving{false};

// Watches from the very start, so an interrupt or terminate signal always ends the
// process with status 0. Before the port is ours nothing may be stopped: the VPN
// connection and the proxy settings then belong to the instance that holds it.
void watchFromStart() {
    platform::watchSignals([] {
        if (g_serving) {
            logQuit("signal");
            stopConnectionForExit();
        }
        endProcess();
    });
}
}  // namespace

void cleanupOnSignal() { g_serving = true; }

int runProgram(const std::vector<std::string>& args) {
    // The calling thread is the process's first thread; the window runs on it.
    watchFromStart();
    platform::returnLargeBlocksToSystem();
    auto dir = platform::dataDirFromEnvironment();
    platform::setDataDir(dir);
    platform::makeDataDir(dir);
    // Until the port is ours, the log may be a running instance's: ours waits in memory.
    logHold();
    const auto logFile = dir / "velkora.log";

    const std::string address = "127.0.0.1:" + std::to_string(kLocalPort);
    auto listener = listenTCP(address);
    if (!listener) {
        bool shown = false;
        std::string openAt;
        if (!takeOver(address, dir, shown, openAt)) {
            logOpen(logFile, LogStart::Append);
            if (!openAt.empty()) {
                // The holder shows the interface in a browser, or nowhere (no display):
                // a window at its ticket, and the address for whoever started us from a
                // terminal. The log says so without the ticket.
                std::fprintf(stderr, "интерфейс доступен по адресу %s\n", openAt.c_str());
                std::fflush(stderr);
                log("show: opening the interface at a fresh one-use address");
                openWindow(openAt);
            } else if (!shown) {
                // The holder answered nothing: no ticket to be had, and the bare address
                // at least says where the interface is.
                openWindow(interfaceURL());
            }
            return 0;
        }
        for (int attempt = 0; attempt < 30; ++attempt) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            listener = listenTCP(address);
            if (listener) break;
        }
        if (!listener) {
            log("port busy:", listener.error());
            logOpen(logFile, LogStart::Append);
            return 0;
        }
    }
    logOpen(logFile);

    // The port is ours: a fresh key for this run, written before anything is served,
    // so a second start that gets an answer also finds the key to check it with.
    auto key = makeInstanceKey();
    if (!key) {
        // Without a key nobody could be told from a stranger: nothing is served.
        log("instance key:", key.error());
        return 0;
    }
    if (auto written = writeInstanceKey(dir, *key); !written) {
        // Nothing the program or its window keeps would last (the sign-in among it):
        // the page says so with the folder, and signs nobody in.
        auto shown = platform::shownDataDir(dir);
        log("data folder not writable:", shown + ":", written.error());
        platform::setUnwritableDataDir(std::move(shown));
    }

    restoreProxyAfterCrash();
    std::thread(serve, std::move(*listener), std::shared_ptr<const Router>(buildRoutes(*key))).detach();
    cleanupOnSignal();

    setSessionEndHook([] {
        logQuit("session end");
        stopConnectionForExit();
        trayRemove();
        endProcess();
    });
    setTrayConnectedSource([] { return theVPN().State().state == "ON"; });
    auto window = runWindow(startsInBackground(args));
    if (!window) {
        log("window:", window.error());
        openURL(launchURL());
        // The browser shows the interface from the local server; only "quit" or a
        // signal ends the process now.
        for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
    }
    logQuit("window closed");
    stopConnectionForExit();
    return 0;
}

}  // namespace velkora
