/*
 * Runs the server engines and one helper tool as child processes for the length of a test. The
 * constructor has the tool fill a folder, reads two JSON files back from it, starts the tool's
 * serving process and one engine per kind, and returns once they are up. Later calls either go
 * over HTTP to the control port named in the layout or run the tool once more on the folder. The
 * folder has to stay in place meanwhile, since a restarted engine takes its configuration from
 * there.
 */
#include "tests/support/testnet.hpp"

#include <cstdlib>
#include <stdexcept>

#include "tests/support/eventually.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/temp_dir.hpp"

namespace velkora::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A variable set to nothing counts as unset and gives the fallback.
fs::path fromEnv(const char* name, const fs::path& fallback) {
    const char* v = std::getenv(name);
    return v && *v ? fs::path(v) : fallback;
}

bool accepts(int port) { return Connection::open(port, 200ms).has_value(); }

std::unique_ptr<platform::Process> start(const std::vector<std::string>& argv, const fs::path& log) {
    platform::SpawnOptions o;
    o.outputFile = log;
    o.tieToProgram = true;
    auto p = platform::spawn(argv, o);
    if (!p) throw std::runtime_error(p.error());
    return std::move(*p);
}

// Kill comes first, so the wait does not depend on the process ending by itself. The pointer is
// null afterwards, and a repeated call returns at once.
void end(std::unique_ptr<platform::Process>& p) {
    if (!p) return;
    p->kill();
    p->wait();
    p.reset();
}

}  // namespace

fs::path TestNet::xray() { return fromEnv("VELKORA_SERVER_ENGINE", fs::path(VELKORA_TEST_BUILD_DIR) / "tools/engine/xray"); }
fs::path TestNet::tool() {
    return fromEnv("VELKORA_TESTNET", fs::path(VELKORA_TEST_BUILD_DIR) / "tools/testnet/velkora-testnet");
}

TestNet::TestNet(const fs::path& dir, int base, const std::vector<std::string>& dns) : dir_(dir) {
    auto made = platform::runHelper(
        {tool().string(), "make", dir.string(), "--xray", xray().string(), "--base", std::to_string(base)}, "", 30s);
    if (!made || made->exitCode != 0) throw std::runtime_error("velkora-testnet make failed");
    layout_ = nlohmann::json::parse(readFile(dir / "testnet.json"));
    entries_ = nlohmann::json::parse(readFile(dir / "servers.json"));
    std::vector<std::string> argv = {tool().string(), "serve", dir.string()};
    // Each pair gets a flag of its own: two pairs add four arguments.
    for (const auto& d : dns) argv.insert(argv.end(), {"--dns", d});
    serve_ = start(argv, dir / "testnet.log");
    for (const auto& k : kKinds) startServer(k);
    // Started before the engines but awaited after them, so the start-up times overlap.
    if (!eventually([&] { return accepts(layout_.at("control").get<int>()); }, 10s))
        throw std::runtime_error("velkora-testnet serve did not start: " + readFile(dir / "testnet.log"));
}

TestNet::~TestNet() {
    for (auto& [kind, p] : servers_) end(p);
    end(serve_);
}

nlohmann::json TestNet::entry(const std::string& kind) const {
    for (const auto& e : entries_)
        if (e.at("kind") == kind) return e;
    throw std::runtime_error("no entry of kind " + kind);
}

void TestNet::startServer(const std::string& kind) {
    auto log = dir_ / ("server-" + kind + ".log");
    servers_[kind] = start({xray().string(), "run", "-c", (dir_ / ("server-" + kind + ".json")).string()}, log);
    // A Hysteria 2 server answers nothing a probe could send: its own word that it runs counts.
    bool up = kind == "hysteria2"
                  ? eventually([&] { return readFile(log).find("started") != std::string::npos; }, 10s)
                  : eventually([&] { return accepts(layout_.at("server").at(kind).get<int>()); }, 10s);
    if (!up) throw std::runtime_error("the " + kind + " server engine did not start: " + readFile(log));
}

// A kind that was never started gets a null entry here, which end() passes over.
void TestNet::stopServer(const std::string& kind) { end(servers_[kind]); }

void TestNet::control(const std::string& pathAndQuery) {
    auto r = request(layout_.at("control").get<int>(), "POST", pathAndQuery, {}, "");
    if (!r || r->status != 200) throw std::runtime_error("testnet control " + pathAndQuery + " failed");
}

nlohmann::json TestNet::stats() {
    auto r = request(layout_.at("control").get<int>(), "GET", "/stats", {}, "");
    if (!r || r->status != 200) throw std::runtime_error("testnet stats failed");
    return nlohmann::json::parse(r->body);
}

std::string TestNet::leaks(const std::vector<std::string>& needles) const {
    std::vector<std::string> argv = {tool().string(), "leaks", dir_.string()};
    argv.insert(argv.end(), needles.begin(), needles.end());
    auto r = platform::runHelper(argv, "", 30s);
    // A tool that could not run gives text too, so a caller expecting an empty string does not
    // pass unchecked.
    if (!r) return "velkora-testnet leaks: " + r.error();
    return r->exitCode == 0 ? std::string() : r->output;
}

}  // namespace velkora::test
