// Connect-to-"ON" time of the controller with the engine it carries, next to the engine's
// own time to listen on 10809 with the same configuration, in the same run, for each kind
// of server (the tests' VPN servers, tools/testnet) in plain and smart mode.
// Uses fixed ports: run it in a network namespace of its own, e.g.
//   unshare -n bash -c 'ip link set lo up && build/bench/bench/velkora_connect_bench'
// (bench/engine_kinds.sh runs it beside its download and memory figures).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/bridge.hpp"
#include "engine/port_probe.hpp"
#include "engine/provision.hpp"
#include "engine/vpn.hpp"
#include "platform/data_dir.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/testnet.hpp"

namespace velkora {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Started in main, before any benchmark runs.
test::TestNet* net = nullptr;

std::string serverList(const std::string& kind) {
    auto entry = net->entry(kind);
    entry["id"] = "b-1";
    return nlohmann::json::array({entry}).dump();
}

// A made-up name only the server side can reach: proves the kind really carries traffic.
std::string throughTunnel() {
    auto c = test::Connection::open(kHttpPort, 5s);
    if (!c) return c.error();
    auto host = "bench.invalid:" + std::to_string(net->sitePort());
    c->send("GET http://" + host + "/ HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
    auto r = c->readReply();
    return r ? r->body : r.error();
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

// The mean hides how single tries spread: median and worst beside it.
struct Times {
    std::vector<double> ms;
    void add(Clock::duration d, benchmark::State& state) {
        auto seconds = std::chrono::duration<double>(d).count();
        state.SetIterationTime(seconds);
        ms.push_back(seconds * 1000);
    }
    void report(benchmark::State& state) {
        if (ms.empty()) return;
        std::ranges::sort(ms);
        state.counters["median_ms"] = ms[ms.size() / 2];
        state.counters["max_ms"] = ms.back();
    }
};

void waitPortClosed() {
    for (int i = 0; i < 500 && loopbackAccepts(kHttpPort, 50ms); ++i) std::this_thread::sleep_for(2ms);
}

// From the connectEx request to the first "ON" seen by a state poll (every 1 ms).
void ConnectToOn(benchmark::State& state, std::string kind, std::string mode) {
    auto body = nlohmann::json::array({serverList(kind), "b-1", "Bench", routingFor(mode)}).dump();
    bool checked = false;
    Times times;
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
        times.add(t1 - t0, state);
        if (!checked) {
            auto got = throughTunnel();
            if (got != "tunnel " + kind) {
                state.SkipWithError(("\"ON\" but the site answered: " + got).c_str());
                theVPN().Stop();
                break;
            }
            checked = true;
        }
        theVPN().Stop();
        waitPortClosed();
    }
    times.report(state);
}

// The engine alone: from process creation to the first accepted connection on 10809,
// probed every 1 ms, with the configuration the controller wrote for the same mode.
void EngineListens(benchmark::State& state, std::string kind, std::string mode) {
    // One connect writes the mode's configuration and the engine file.
    bridgeCall("connectEx", nlohmann::json::array({serverList(kind), "b-1", "Bench", routingFor(mode)}).dump());
    while (theVPN().State().state == "CONNECTING" || theVPN().State().state == "OFF") std::this_thread::sleep_for(5ms);
    theVPN().Stop();
    waitPortClosed();
    auto config = platform::dataDir() / "config.json";
    auto exe = coreDir() / kEngineFileName;
    Times times;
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
        times.add(t1 - t0, state);
        (*p)->kill();
        (*p)->wait();
        waitPortClosed();
    }
    times.report(state);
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
    std::unique_ptr<velkora::test::TestNet> net;
    try {
        net = std::make_unique<velkora::test::TestNet>(root / "testnet", 47420);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "the test servers did not start: %s\n", e.what());
        return 1;
    }
    velkora::net = net.get();
    // The engine checks the probe's and the DNS server's certificates with the system's roots.
    setenv("SSL_CERT_FILE", net->roots().c_str(), 1);

    for (const auto& kind : velkora::test::TestNet::kKinds)
        for (const auto& [name, mode] : {std::pair{"plain", ""}, {"smart", "smart"}}) {
            auto suffix = "/" + kind + "/" + name;
            benchmark::RegisterBenchmark(("EngineListens" + suffix).c_str(), velkora::EngineListens, kind, mode)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond)
                ->Iterations(15);
            benchmark::RegisterBenchmark(("ConnectToOn" + suffix).c_str(), velkora::ConnectToOn, kind, mode)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond)
                ->Iterations(15);
        }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
