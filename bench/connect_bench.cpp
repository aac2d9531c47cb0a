// Connect-to-"ON" time of the controller with the development engine, next to the
// engine's own time to listen on 10809 with the same configuration, in the same run.
// Uses fixed ports: run it in a network namespace of its own, e.g.
//   unshare -n bash -c 'ip link set lo up && build/bench/bench/velkora_connect_bench'
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/bridge.hpp"
#include "engine/port_probe.hpp"
#include "engine/provision.hpp"
#include "engine/vpn.hpp"
#include "platform/data_dir.hpp"
#include "tests/support/temp_dir.hpp"

namespace velkora {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string serverList() {
    return nlohmann::json::array(
               {{{"id", "b-1"},
                 {"name", "Bench"},
                 {"outbound",
                  {{"protocol", "vless"},
                   {"settings",
                    {{"vnext",
                      {{{"address", "127.0.0.1"},
                        {"port", 47420},
                        {"users", {{{"id", "5b0c7d2e-3f41-4c8a-9e6d-0a1b2c3d4e5f"}, {"encryption", "none"}}}}}}}}},
                   {"streamSettings", {{"network", "tcp"}}}}}}})
        .dump();
}

std::string routingFor(const std::string& mode) {
    if (mode.empty()) return "";
    return nlohmann::json{{"mode", mode},
                          {"direct", {{"domain", nlohmann::json::array()}, {"ip", nlohmann::json::array()}}},
                          {"proxy", {{"domain", nlohmann::json::array()}, {"ip", nlohmann::json::array()}}}}
        .dump();
}

const BridgeServices& services() {
    static const BridgeServices s = [] {
        BridgeServices b;
        wireVpn(b, theVPN());
        return b;
    }();
    return s;
}

void bridgeCall(const std::string& command, const std::string& body) {
    http::Request r;
    r.method = "POST";
    r.target = "/bridge/" + command;
    r.body = body;
    bridge(r, services());
}

void waitPortClosed() {
    for (int i = 0; i < 500 && loopbackAccepts(kHttpPort, 50ms); ++i) std::this_thread::sleep_for(2ms);
}

// From the connectEx request to the first "ON" seen by a state poll (every 1 ms).
void ConnectToOn(benchmark::State& state, std::string mode) {
    auto body = nlohmann::json::array({serverList(), "b-1", "Bench", routingFor(mode)}).dump();
    for (auto _ : state) {
        auto t0 = Clock::now();
        bridgeCall("connectEx", body);
        StateRecord s;
        while ((s = theVPN().State()).state != "ON" && s.state != "ERROR" && Clock::now() - t0 < 30s)
            std::this_thread::sleep_for(1ms);
        auto t1 = Clock::now();
        if (s.state != "ON") {
            state.SkipWithError(("no ON: " + s.error).c_str());
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        theVPN().Stop();
        waitPortClosed();
    }
}

// The engine alone: from process creation to the first accepted connection on 10809,
// probed every 1 ms, with the configuration the controller wrote for the same mode.
void EngineListens(benchmark::State& state, std::string mode) {
    // One connect writes the mode's configuration and the engine file.
    bridgeCall("connectEx", nlohmann::json::array({serverList(), "b-1", "Bench", routingFor(mode)}).dump());
    while (theVPN().State().state == "CONNECTING" || theVPN().State().state == "OFF") std::this_thread::sleep_for(5ms);
    theVPN().Stop();
    waitPortClosed();
    auto config = platform::dataDir() / "config.json";
    auto exe = coreDir() / kEngineFileName;
    for (auto _ : state) {
        platform::SpawnOptions o;
        o.workDir = coreDir();
        o.tieToProgram = true;
        auto t0 = Clock::now();
        auto p = platform::spawn({exe.string(), "run", "-c", config.string()}, o);
        if (!p) {
            state.SkipWithError(p.error().c_str());
            break;
        }
        while (!loopbackAccepts(kHttpPort, 1ms) && Clock::now() - t0 < 30s) std::this_thread::sleep_for(1ms);
        auto t1 = Clock::now();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        (*p)->kill();
        (*p)->wait();
        waitPortClosed();
    }
}

}  // namespace
}  // namespace velkora

int main(int argc, char** argv) {
    if (velkora::loopbackAccepts(velkora::kHttpPort, std::chrono::milliseconds(200))) {
        std::fprintf(stderr, "127.0.0.1:10809 already answers: run in a network namespace of its own\n");
        return 1;
    }
    // Never the user's own settings: GSettings in a private keyfile, a private data folder.
    velkora::test::TempDir root("bench");
    setenv("GSETTINGS_BACKEND", "keyfile", 1);
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    std::filesystem::create_directories(root / "data");
    velkora::platform::setDataDir(root / "data");

    for (const auto& [name, mode] : {std::pair{"plain", ""}, {"smart", "smart"}}) {
        benchmark::RegisterBenchmark((std::string("EngineListens/") + name).c_str(), velkora::EngineListens, mode)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(15);
        benchmark::RegisterBenchmark((std::string("ConnectToOn/") + name).c_str(), velkora::ConnectToOn, mode)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(15);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
