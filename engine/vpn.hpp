#pragma once
// The one VPN connection of the process: starts and supervises the engine.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/traffic_check.hpp"
#include "platform/process.hpp"

namespace velkora {

// What the bridge's "state" command reports.
struct StateRecord {
    std::string state = "OFF";  // "OFF", "CONNECTING", "ON", "ERROR"
    std::string error;
    std::int64_t connectedAt = 0;  // Unix milliseconds, only while "ON"
    std::string label;
    // "ON" whose last traffic check got no answer through the engine: the engine runs,
    // but its server does not answer. False in every other state.
    bool noAnswer = false;
};

// The engine's two inbounds on 127.0.0.1.
inline constexpr std::uint16_t kHttpPort = 10809;
inline constexpr std::uint16_t kSocksPort = 10808;

// The start's message when the system proxy cannot be switched, naming the system
// the user has.
#ifdef _WIN32
inline constexpr std::string_view kProxyRefused = "Windows не дал включить прокси: ";
#else
inline constexpr std::string_view kProxyRefused = "Система не дала включить прокси: ";
#endif

// Everything the controller reaches outside itself. The program uses the real
// ones (programVpnSeams); tests put fakes here.
struct VpnSeams {
    std::function<std::string()> otherVPN;
    std::function<std::expected<std::string, std::string>(std::string_view servers, std::string_view selected,
                                                          std::string_view routing)>
        buildConfig;
    std::function<std::expected<std::filesystem::path, std::string>()> coreExe;
    std::function<std::expected<std::unique_ptr<platform::Process>, std::string>(const std::vector<std::string>&,
                                                                                const platform::SpawnOptions&)>
        spawn;
    // Whether 127.0.0.1:port accepts a TCP connection within the time limit.
    std::function<bool(std::uint16_t port, std::chrono::milliseconds limit)> portAccepts;
    std::function<std::expected<void, std::string>(std::string_view address)> setProxy;
    std::function<void()> restoreProxy;
    std::function<std::int64_t()> nowMs;  // Unix milliseconds
    std::function<void(std::chrono::milliseconds)> sleep;
    std::function<std::filesystem::path()> dataDir;
    // One request through the running engine (see checkTraffic); empty: never checked.
    std::function<std::expected<void, std::string>(std::chrono::milliseconds limit, const std::atomic<bool>& cancel)>
        checkTraffic;
    std::chrono::milliseconds checkPeriod = kTrafficCheckPeriod;
};
VpnSeams programVpnSeams();

class VPN {
public:
    VPN();  // with the program's seams
    explicit VPN(VpnSeams seams);
    // Stops the connection and waits for the exit watchers to finish.
    ~VPN();
    VPN(const VPN&) = delete;
    VPN& operator=(const VPN&) = delete;

    // Connects; the outcome shows only in State(). Blocks for up to ~20 s, so
    // callers run it on a task of its own. Starts are served one at a time.
    void Start(std::string servers, std::string selected, std::string label, std::string routing);
    // The same for a request taken earlier (see startRequested): a Stop that came
    // after the request cancels this start even if its task began only later.
    void Start(std::string servers, std::string selected, std::string label, std::string routing,
               std::uint64_t requested);
    // Marks a start request; callers that run Start on a task take it before starting the task.
    std::uint64_t startRequested();
    // Disconnects at once, also cancelling a start in progress. Safe any time.
    void Stop();
    // Never waits for a start in progress.
    StateRecord State();
    // The page's home screen has read the state: while it keeps doing so, traffic is
    // checked every period, and at once when it comes back after a pause.
    void Watched();

private:
    using Engine = std::shared_ptr<platform::Process>;
    struct Watcher;

    // What a start runs once its checks have passed.
    struct Launch {
        std::vector<std::string> argv;
        platform::SpawnOptions options;
    };

    // The steps of a start, in order; `gen` is the start's generation (see stops_).
    // Each step that fails has already moved the state to "ERROR" when it returns.
    bool beginStart(std::uint64_t gen, std::string newLabel);
    std::optional<Launch> prepareLaunch(std::uint64_t gen, const std::string& servers, const std::string& selected,
                                        const std::string& routing);
    Engine launchEngine(std::uint64_t gen, const Launch& launch);
    bool waitUntilReady();
    void switchOn(std::uint64_t gen, const Engine& engine);

    // Whether a Stop came since the start of generation `gen`.
    bool cancelled(std::uint64_t gen);
    // "ERROR" with the message; for a start (`gen` given), only while it is not cancelled.
    void fail(const std::string& message, std::optional<std::uint64_t> gen = std::nullopt);
    // Stop without counting as the user's: used by a start on itself.
    Engine stopEngine();
    void watch(Engine engine);
    void reapWatchers();
    // The traffic checks of an "ON" connection, one at a time, on a thread of their own.
    void checkLoop();
    // Under mu: whatever a check is doing concerns a connection that is gone.
    void endChecks();

    VpnSeams seams_;
    std::mutex startMu;
    std::mutex mu;
    // Guarded by mu.
    Engine cmd;
    std::string state = "OFF";
    std::string err;
    std::int64_t connectedAt = 0;
    std::string label;
    std::uint64_t stops_ = 0;  // public Stop calls so far: a start cancels itself when it moves
    bool noAnswer = false;
    CheckSchedule schedule_;
    bool quitting_ = false;
    std::condition_variable checkCv_;  // with mu: the schedule changed
    // Set (under mu) when the connection a check is for ends; read by the check itself.
    std::atomic<bool> cancelCheck_{false};
    // Started by the first "ON" (under startMu); joined by the destructor.
    std::thread checker_;
    // Guarded by startMu (and used by the destructor once nothing else runs).
    std::vector<std::shared_ptr<Watcher>> watchers_;
};

// The process-wide instance, alive from start-up to exit (never destroyed).
VPN& theVPN();

}  // namespace velkora
