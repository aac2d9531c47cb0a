// Engine preparation costs paid on every connect: building "config.json" in mode "smart"
// (the whole national list), and checking the engine file on disk against the payload,
// measured beside `openssl dgst -sha256` of the same two files.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include "engine/config_builder.hpp"
#include "engine/provision.hpp"
#include "engine/routing.hpp"
#include "tests/support/temp_dir.hpp"

// Handed to posix_spawnp below so that openssl runs with this process's own environment. POSIX
// leaves this declaration to the program.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// Three servers with differing protocol and stream settings, so the builder meets more than one
// outbound shape. The benchmark passes "auto" instead of one of their ids.
const std::string kServers = R"([
  {"id":"nl","name":"Amsterdam","outbound":{"protocol":"vless","settings":{"vnext":[{"address":"203.0.113.10",
   "port":443,"users":[{"id":"5783a3e7-e373-51cd-8642-c83782b807c5","encryption":"none","flow":"xtls-rprx-vision"}]}]},
   "streamSettings":{"network":"tcp","security":"reality","realitySettings":{"serverName":"www.example.com",
   "publicKey":"Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw","shortId":"6ba85179e30d4fc2","fingerprint":"chrome"}}}},
  {"id":"de","name":"Frankfurt","outbound":{"protocol":"vless","settings":{"vnext":[{"address":"203.0.113.11",
   "port":443,"users":[{"id":"5783a3e7-e373-51cd-8642-c83782b807c5","encryption":"none"}]}]},
   "streamSettings":{"network":"xhttp","security":"tls"}}},
  {"id":"fi","name":"Helsinki","outbound":{"protocol":"hysteria2","settings":{"servers":[{"address":"203.0.113.12",
   "port":8443,"password":"x"}]}}}
])";
const std::string kSmart =
    R"({"mode":"smart","proxy":{"domain":["domain:youtube.com","domain:instagram.com"],"ip":[]},)"
    R"("direct":{"domain":["domain:ya.ru","domain:gosuslugi.ru"],"ip":["77.88.8.8"]}})";

// Each iteration calls buildConfig with the same three inputs; DoNotOptimize keeps the compiler
// from dropping the result as unused.
void BM_BuildConfigSmart(benchmark::State& state) {
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto config = velkora::buildConfig(kServers, "auto", kSmart);
        if (!config) state.SkipWithError(config.error().c_str());
        bytes = config->size();
        benchmark::DoNotOptimize(config);
    }
    // Set after the loop, outside the timed part. Output size and the number of ruCIDRs() entries
    // stand beside the time, since a longer time may only mean more data.
    state.counters["config_bytes"] = double(bytes);
    state.counters["ranges"] = double(velkora::ruCIDRs().size());
}
BENCHMARK(BM_BuildConfigSmart)->Unit(benchmark::kMillisecond);

// A 35 MB payload file and an equal engine file; the payload is mapped like the bytes
// that the program carries in its own image.
struct Files {
    // Members are initialised in declaration order and each path is built from one above it:
    // scratch, then dir, then payloadFile and core. Reordering them would read a member before it
    // is set.
    velkora::test::TempDir scratch{"bench"};
    fs::path dir = scratch.path();
    fs::path payloadFile = dir / "payload.bin";
    fs::path core = dir / "core";
    std::string_view payload;

    Files() {
        fs::create_directories(core);
        // 35u << 20 is 36,700,160 bytes, a multiple of 8, so the loop below fills the string
        // completely with 4,587,520 words.
        std::string bytes(35u << 20, '\0');
        // The fixed seed gives the same bytes in every run, so runs can be compared.
        std::mt19937_64 rng(42);
        for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
            auto v = rng();
            std::memcpy(bytes.data() + i, &v, 8);
        }
        // The temporary stream closes at the end of the statement, so its buffer is written out
        // before the file is opened and mapped below.
        std::ofstream(payloadFile, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
        std::ofstream(core / velkora::kEngineFileName, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
        int fd = open(payloadFile.c_str(), O_RDONLY);
        void* map = mmap(nullptr, bytes.size(), PROT_READ, MAP_PRIVATE, fd, 0);
        // A mapping outlives its descriptor. It is never unmapped here, so the payload view stays
        // usable until the process ends.
        close(fd);
        payload = {static_cast<const char*>(map), bytes.size()};
    }
};

Files& files() {
    // Built on the first call, then shared by both file benchmarks. Each calls it ahead of its
    // loop, which keeps the file creation out of the timings.
    static Files f;
    return f;
}

void BM_CoreExeCheck35MB(benchmark::State& state) {
    auto& f = files();
    auto before = fs::last_write_time(f.core / velkora::kEngineFileName);
    for (auto _ : state) {
        auto path = velkora::coreExeWith(f.payload, f.core);
        if (!path) state.SkipWithError(path.error().c_str());
        benchmark::DoNotOptimize(path);
    }
    // A rewrite would mean that the time covered writing the engine file, not just checking it.
    // The error also keeps this run out of the ratio, because RatioReporter passes over failed
    // runs.
    if (fs::last_write_time(f.core / velkora::kEngineFileName) != before) state.SkipWithError("the file was rewritten");
}
BENCHMARK(BM_CoreExeCheck35MB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpensslDgstSameTwoFiles(benchmark::State& state) {
    auto& f = files();
    const std::string payload = f.payloadFile.string(), engine = (f.core / velkora::kEngineFileName).string();
    const char* argv[] = {"openssl", "dgst", "-sha256", payload.c_str(), engine.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Sends the child's standard output to /dev/null, so the digests don't mix with the benchmark
    // table.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    for (auto _ : state) {
        pid_t pid;
        if (posix_spawnp(&pid, "openssl", &actions, nullptr, const_cast<char**>(argv), environ) != 0) {
            state.SkipWithError("openssl not found");
            break;
        }
        int status = 0;
        // Waiting inside the loop makes an iteration cover openssl's start, both digests and its
        // exit, and reaps the child.
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("openssl failed");
    }
    posix_spawn_file_actions_destroy(&actions);
}
// The hashing happens in a child process, which this process's own CPU time would miss, hence wall
// time. UseRealTime also adds the "/real_time" suffix that Finalize looks up.
BENCHMARK(BM_OpensslDgstSameTwoFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

// Prints the check's cost as a ratio to openssl's, from the same run.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        // Single runs, or the median when repetitions are asked for.
        for (const auto& r : runs) {
            if (r.error_occurred || r.iterations <= 0) continue;
            // With repetitions, single runs and the median share one run name. The library reports
            // the single runs first, so the median overwrites them.
            if (r.run_type == Run::RT_Iteration ||
                (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median"))
                seconds_[r.run_name.str()] = r.GetAdjustedRealTime();  // both in milliseconds
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        auto ours = seconds_.find("BM_CoreExeCheck35MB/real_time");
        auto theirs = seconds_.find("BM_OpensslDgstSameTwoFiles/real_time");
        // Either entry may be absent after a filter or a failed run, and then no ratio is printed.
        // Both times must share a unit: 30 ms against 40 ms prints 0.750.
        if (ours != seconds_.end() && theirs != seconds_.end())
            std::printf("coreExe check / openssl dgst -sha256 (same files, same run): %.3f\n",
                        ours->second / theirs->second);
    }

private:
    std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
