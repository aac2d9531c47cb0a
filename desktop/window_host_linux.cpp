// The window on Linux. Until an embedded web view arrives, the interface opens in
// an app-mode browser (the first of microsoft-edge, chromium, google-chrome on
// PATH), and failing that in the default browser through xdg-open.
#include "desktop/window_host.hpp"

#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "app/router.hpp"
#include "platform/data_dir.hpp"
#include "platform/process.hpp"

namespace velkora {
namespace {

std::string interfaceURL() { return "http://127.0.0.1:" + std::to_string(kLocalPort) + "/"; }

std::filesystem::path edgePath() {
    for (const char* name : {"microsoft-edge", "chromium", "google-chrome"})
        if (auto p = platform::findOnPath(name); !p.empty()) return p;
    return {};
}

// The app-mode browser's command, built but not started.
std::expected<std::vector<std::string>, std::string> edgeCmd() {
    auto program = edgePath();
    if (program.empty()) return std::unexpected(std::string("Microsoft Edge не найден"));
    std::error_code ec;
    auto profile = std::filesystem::absolute(platform::dataDir() / "window", ec);
    if (ec) profile = platform::dataDir() / "window";
    return std::vector<std::string>{
        program.string(),
        "--app=" + interfaceURL(),
        "--user-data-dir=" + profile.string(),
        "--window-size=430,880",
        "--no-first-run",
        "--no-default-browser-check",
        "--disable-features=Translate,msEdgeSidebarV2",
        "--disable-sync",
    };
}

platform::SpawnOptions userProgram() {
    platform::SpawnOptions o;
    o.hidden = false;
    return o;
}

}  // namespace

std::expected<void, std::string> runWindow() {
    auto cmd = edgeCmd();
    if (!cmd) return std::unexpected(cmd.error());
    auto browser = platform::spawn(*cmd, userProgram());
    if (!browser) return std::unexpected(browser.error());
    int status = (*browser)->wait();
    if (status != 0) return std::unexpected((*cmd)[0] + ": exit status " + std::to_string(status));
    return {};
}

void openWindow() {
    auto cmd = edgeCmd();
    if (!cmd) {
        openURL(interfaceURL());
        return;
    }
    platform::spawn(*cmd, userProgram());  // not waited for; a failure to start changes nothing
}

void openURL(const std::string& address) {
    // Started before returning, so a process that exits right after still opens
    // the link; a hung xdg-open is killed after its time limit.
    auto opener = platform::spawn({"xdg-open", address});
    if (!opener) return;
    std::thread([p = std::shared_ptr<platform::Process>(std::move(*opener))] {
        for (int i = 0; i < 100; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            siginfo_t info{};
            if (::waitid(P_PID, static_cast<id_t>(p->pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid != 0)
                break;  // ended: wait() below reaps it
        }
        p->kill();
        p->wait();
    }).detach();
}

void trayRemove() {}

}  // namespace velkora
