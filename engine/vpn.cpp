#include "engine/vpn.hpp"

#include <fstream>
#include <system_error>
#include <thread>

#include "platform/log.hpp"
#include "platform/private_file.hpp"

namespace velkora {
namespace {

// The engine listens some milliseconds after it starts; a probe every 10 ms sees it at once,
// within the same 10 s of pauses as 50 probes 200 ms apart. A connection that is neither
// taken nor refused is given up after 200 ms.
constexpr std::chrono::milliseconds kProbeStep{10};
constexpr int kProbeAttempts = 1000;
constexpr std::chrono::milliseconds kProbeConnectLimit{200};

std::string portBusyMessage(std::uint16_t port) {
    return "Порт " + std::to_string(port) + " занят другой программой — закройте её и нажмите кнопку снова";
}

// The engine log is emptied at every start, readable by the user alone. When it
// cannot be opened the engine's output is dropped and the start goes on.
std::filesystem::path prepareEngineLog(const std::filesystem::path& file) {
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        if (!out) return {};
    }
    std::error_code ec;
    using std::filesystem::perms;
    std::filesystem::permissions(file, perms::owner_read | perms::owner_write, ec);
    return file;
}

}  // namespace

// One per started engine: waits for its end on a thread of its own.
struct VPN::Watcher {
    std::thread thread;
    std::atomic<bool> done{false};
};

VPN::VPN(VpnSeams seams) : seams_(std::move(seams)), schedule_(seams_.checkPeriod) {}

VPN::~VPN() {
    Stop();
    std::lock_guard start(startMu);
    for (auto& w : watchers_)
        if (w->thread.joinable()) w->thread.join();
    {
        std::lock_guard lock(mu);
        quitting_ = true;
        cancelCheck_ = true;
    }
    checkCv_.notify_all();
    if (checker_.joinable()) checker_.join();
}

StateRecord VPN::State() {
    std::lock_guard lock(mu);
    return StateRecord{state, err, connectedAt, label, state == "ON" && noAnswer};
}

void VPN::Watched() {
    {
        std::lock_guard lock(mu);
        schedule_.watched(std::chrono::steady_clock::now());
    }
    checkCv_.notify_all();
}

void VPN::endChecks() {
    noAnswer = false;
    schedule_.disconnected();
    cancelCheck_ = true;
}

void VPN::checkLoop() {
    std::unique_lock lock(mu);
    while (!quitting_) {
        auto now = std::chrono::steady_clock::now();
        auto due = state == "ON" && cmd ? schedule_.due(now) : std::nullopt;
        if (!due) {
            checkCv_.wait(lock);
            continue;
        }
        if (*due > now) {
            checkCv_.wait_until(lock, *due);
            continue;
        }
        schedule_.started(now);
        cancelCheck_ = false;
        Engine checked = cmd;
        lock.unlock();
        auto result = seams_.checkTraffic(kTrafficCheckLimit, cancelCheck_);
        lock.lock();
        // Stopped or replaced meanwhile: the answer is about a connection that is gone.
        if (cmd != checked || state != "ON") continue;
        bool failed = !result.has_value();
        if (failed == noAnswer) continue;
        noAnswer = failed;
        lock.unlock();
        if (failed)
            log("traffic check failed:", result.error());
        else
            log("traffic check passed");
        lock.lock();
    }
}

bool VPN::cancelled(std::uint64_t gen) {
    std::lock_guard lock(mu);
    return stops_ != gen;
}

void VPN::fail(const std::string& message, std::optional<std::uint64_t> gen) {
    {
        std::lock_guard lock(mu);
        if (gen && stops_ != *gen) return;  // the user disconnected meanwhile: stay "OFF"
        state = "ERROR";
        err = message;
        connectedAt = 0;
        endChecks();
    }
    log("vpn error:", message);
}

VPN::Engine VPN::stopEngine() {
    Engine engine;
    {
        std::lock_guard lock(mu);
        engine = std::move(cmd);
        cmd.reset();
        state = "OFF";
        connectedAt = 0;
        endChecks();
    }
    seams_.restoreProxy();
    if (engine) engine->kill();
    return engine;
}

void VPN::Stop() {
    {
        std::lock_guard lock(mu);
        ++stops_;
    }
    stopEngine();
}

void VPN::reapWatchers() {
    std::erase_if(watchers_, [](const std::shared_ptr<Watcher>& w) {
        if (!w->done.load()) return false;
        w->thread.join();
        return true;
    });
}

void VPN::watch(Engine engine) {
    auto w = std::make_shared<Watcher>();
    Watcher* raw = w.get();
    w->thread = std::thread([this, engine, raw] {
        engine->wait();  // the exit status tells nothing we use
        bool current = false;
        {
            std::lock_guard lock(mu);
            if (cmd == engine) {
                cmd.reset();
                current = true;
            }
        }
        if (current) {
            seams_.restoreProxy();
            fail("Ядро VPN остановилось — нажмите кнопку ещё раз");
        }
        raw->done.store(true);
    });
    watchers_.push_back(std::move(w));
}

std::uint64_t VPN::startRequested() {
    std::lock_guard lock(mu);
    return stops_;
}

void VPN::Start(std::string servers, std::string selected, std::string label, std::string routing) {
    Start(std::move(servers), std::move(selected), std::move(label), std::move(routing), startRequested());
}

void VPN::Start(std::string servers, std::string selected, std::string newLabel, std::string routing,
                std::uint64_t requested) {
    // Counted from the request on: a disconnect while this start waits for an
    // earlier one (or for its task to begin) cancels it too.
    const std::uint64_t gen = requested;
    std::lock_guard start(startMu);
    reapWatchers();
    if (!beginStart(gen, std::move(newLabel))) return;
    auto launch = prepareLaunch(gen, servers, selected, routing);
    if (!launch) return;
    auto engine = launchEngine(gen, *launch);
    if (!engine) return;
    bool ready = waitUntilReady();
    {
        std::lock_guard lock(mu);
        if (cmd != engine) return;  // a Stop, or the watcher, has taken over
    }
    if (!ready) {
        stopEngine();
        return fail("Ядро VPN не запустилось — попробуйте другой сервер", gen);
    }
    switchOn(gen, engine);
}

// The previous engine goes (its ports are checked next), and the state shows the attempt.
bool VPN::beginStart(std::uint64_t gen, std::string newLabel) {
    if (cancelled(gen)) return false;
    if (auto old = stopEngine()) old->wait();
    std::lock_guard lock(mu);
    if (stops_ != gen) return false;
    state = "CONNECTING";
    err.clear();
    label = std::move(newLabel);
    return true;
}

// Everything that can refuse before a process exists: another VPN, the configuration,
// its file, the engine file, and our ports held by someone else.
std::optional<VPN::Launch> VPN::prepareLaunch(std::uint64_t gen, const std::string& servers,
                                              const std::string& selected, const std::string& routing) {
    auto refuse = [&](const std::string& message) -> std::optional<Launch> {
        fail(message, gen);
        return std::nullopt;
    };
    if (auto other = seams_.otherVPN(); !other.empty())
        return refuse("Включён другой VPN («" + other + "») — выключите его и нажмите кнопку снова");
    if (cancelled(gen)) return std::nullopt;

    auto config = seams_.buildConfig(servers, selected, routing);
    if (!config) return refuse(config.error());
    if (cancelled(gen)) return std::nullopt;

    auto dataDir = seams_.dataDir();
    auto configFile = dataDir / "config.json";
    // The configuration holds the servers' credentials: owner-only.
    if (auto w = platform::writePrivateFile(configFile, *config); !w)
        return refuse("Не удалось сохранить настройки: " + w.error());

    auto exe = seams_.coreExe();
    if (!exe) return refuse("Не удалось подготовить ядро VPN: " + exe.error());

    Launch launch;
    launch.argv = {exe->string(), "run", "-c", configFile.string()};
    launch.options.workDir = exe->parent_path();
    launch.options.outputFile = prepareEngineLog(dataDir / "xray.log");
    launch.options.hidden = true;
    launch.options.tieToProgram = true;  // never an orphan engine holding the ports

    // Another program on our ports would answer the readiness probe in our engine's place.
    for (auto port : {kHttpPort, kSocksPort})
        if (seams_.portAccepts(port, kProbeConnectLimit)) return refuse(portBusyMessage(port));
    return launch;
}

// Starts the engine and makes it the controller's, unless a Stop comes first.
VPN::Engine VPN::launchEngine(std::uint64_t gen, const Launch& launch) {
    // Once a Stop has come, no engine is created at all.
    if (cancelled(gen)) return nullptr;
    auto spawned = seams_.spawn(launch.argv, launch.options);
    if (!spawned) {
        fail("Не удалось запустить ядро VPN: " + spawned.error(), gen);
        return nullptr;
    }
    Engine engine(std::move(*spawned));
    bool installed = false;
    {
        std::lock_guard lock(mu);
        if (stops_ == gen) {
            cmd = engine;
            installed = true;
        }
    }
    if (!installed) {  // a Stop slipped in while the process was being created
        engine->kill();
        engine->wait();
        return nullptr;
    }
    watch(engine);
    return engine;
}

bool VPN::waitUntilReady() {
    for (int attempt = 0; attempt < kProbeAttempts; ++attempt) {
        if (seams_.portAccepts(kHttpPort, kProbeConnectLimit)) return true;
        seams_.sleep(kProbeStep);
    }
    return false;
}

// The system proxy goes to the engine, and the state to "ON" if the engine is still ours.
void VPN::switchOn(std::uint64_t gen, const Engine& engine) {
    if (auto p = seams_.setProxy("127.0.0.1:" + std::to_string(kHttpPort)); !p) {
        stopEngine();
        return fail(std::string(kProxyRefused) + p.error(), gen);
    }
    bool on = false;
    std::string shownLabel;
    auto now = seams_.nowMs();
    if (seams_.checkTraffic && !checker_.joinable()) checker_ = std::thread([this] { checkLoop(); });
    {
        std::lock_guard lock(mu);
        if (cmd == engine) {
            state = "ON";
            connectedAt = now;
            on = true;
            shownLabel = label;
            noAnswer = false;
            schedule_.connected();
        }
    }
    if (on) checkCv_.notify_all();
    if (on)
        log("vpn on:", shownLabel);
    else
        seams_.restoreProxy();  // a Stop came while the proxy was being switched
}

}  // namespace velkora
