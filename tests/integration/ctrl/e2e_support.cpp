/*
 * These helpers start the VPN servers, drive the controller inside the test process and look at
 * the outcome through separate programs. Starting a ServerEngine fills lastEntries, from which
 * serverList builds the JSON a connect command carries, so servers come first. callBridge wires
 * its commands to theVPN(), the same controller waitForState polls. Helpers that return a
 * program's output turn a failed run into text in angle brackets, so a comparison in a test shows
 * the reason.
 */
#include "tests/integration/ctrl/e2e_support.hpp"

#include <nlohmann/json.hpp>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "engine/provision.hpp"
#include "engine/vpn.hpp"

namespace velkora::e2e {

namespace {
nlohmann::json lastEntries;  // of the servers started last; tests start them on one thread
}

ServerEngine::ServerEngine(const std::filesystem::path& dir, const std::vector<std::string>& dns)
    : net_(std::make_unique<test::TestNet>(dir / "testnet", kServerPort, dns)) {
    // This copy outlives the servers: lists can still be built after stop(), while net() must not
    // be called then.
    lastEntries = net_->entries();
}

ServerEngine::~ServerEngine() { stop(); }

// Resetting an empty pointer does nothing, so a test may stop early and the destructor may stop
// again.
void ServerEngine::stop() { net_.reset(); }

std::string serverList(const std::string& kind) {
    // The whole list keeps its own ids; before any start it is the text "null", whereas a named
    // kind throws.
    if (kind == "all") return lastEntries.dump();
    for (const auto& e : lastEntries)
        if (e.at("kind") == kind) {
            auto one = e;
            one["id"] = "e2e-1";
            return nlohmann::json::array({one}).dump();
        }
    throw std::runtime_error("no server of kind " + kind + " has been started");
}

std::string serverList(const nlohmann::json& entry) {
    auto one = entry;
    one["id"] = "e2e-1";
    return nlohmann::json::array({one}).dump();
}

http::Response callBridge(const std::string& command, const std::string& body) {
    http::Request r;
    r.method = "POST";
    r.target = "/bridge/" + command;
    r.body = body;
    // The connection commands as the program wires them; the window's are not needed here.
    static const BridgeServices services = [] {
        BridgeServices s;
        wireVpn(s, theVPN());
        return s;
    }();
    return bridge(r, services);
}

// The state is read at least once, even with a zero limit. On timeout the last record seen comes
// back, so callers must check it; a state shorter than the 5 ms pause can be missed.
StateRecord waitForState(const std::string& state, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    StateRecord s;
    do {
        s = theVPN().State();
        if (s.state == state) return s;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (std::chrono::steady_clock::now() < until);
    return s;
}

std::string gsettingsGet(const std::string& schema, const std::string& key) {
    auto r = platform::runHelper({"gsettings", "get", schema, key}, {}, std::chrono::seconds(10));
    if (!r) return "<" + r.error() + ">";
    auto out = r->output;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

void gsettingsSet(const std::string& schema, const std::string& key, const std::string& value) {
    (void)platform::runHelper({"gsettings", "set", schema, key, value}, {}, std::chrono::seconds(10));
}

void setUserProxy(const std::string& port, const std::string& ignoreHosts) {
    // gsettings parses values as GVariant text: strings need their inner quotes, the port goes
    // bare, and ignoreHosts must be a whole array literal.
    gsettingsSet(kProxySchema, "mode", "'manual'");
    gsettingsSet(kProxySchema + ".http", "host", "'user.proxy'");
    gsettingsSet(kProxySchema + ".http", "port", port);
    gsettingsSet(kProxySchema + ".https", "host", "'user.proxy'");
    gsettingsSet(kProxySchema + ".https", "port", port);
    gsettingsSet(kProxySchema, "ignore-hosts", ignoreHosts);
}

std::string proxySnapshot() {
    const std::string& p = kProxySchema;
    std::string s;
    // The fixed order lets two snapshots be compared as strings. The socks host is read too,
    // though setUserProxy never sets it.
    for (auto [schema, key] : {std::pair{p, "mode"}, {p, "ignore-hosts"}, {p + ".http", "host"}, {p + ".http", "port"},
                               {p + ".https", "host"}, {p + ".https", "port"}, {p + ".socks", "host"}})
        s += schema + " " + key + " " + gsettingsGet(schema, key) + "\n";
    return s;
}

const char* viaName(Via via) {
    switch (via) {
        case Via::Http: return "HTTP";
        case Via::Connect: return "CONNECT";
        case Via::Socks: return "SOCKS5";
    }
    return "?";
}

std::string fetchVia(Via via, const std::string& url, std::chrono::seconds limit) {
    std::vector<std::string> argv = {"curl", "-s", "--max-time", std::to_string(limit.count()), "-w", " %{http_code}"};
    switch (via) {
        case Via::Http: argv.insert(argv.end(), {"-x", "http://127.0.0.1:10809"}); break;
        // With -p curl sends CONNECT even for a plain http URL.
        case Via::Connect: argv.insert(argv.end(), {"-p", "-x", "http://127.0.0.1:10809"}); break;
        case Via::Socks: argv.insert(argv.end(), {"--socks5-hostname", "127.0.0.1:10808"}); break;
    }
    argv.push_back(url);
    // The extra 5 seconds let curl reach its own time limit first and still print its status.
    auto r = platform::runHelper(argv, {}, limit + std::chrono::seconds(5));
    if (!r) return "<" + r.error() + ">";
    auto out = r->output;
    // The status follows the last space, as the body may hold spaces: "tunnel tcp 200" becomes
    // "200 tunnel tcp".
    auto sp = out.rfind(' ');
    if (sp == std::string::npos) return out;
    return out.substr(sp + 1) + " " + out.substr(0, sp);
}

std::string udpThroughSocks(const std::string& target, const std::string& text) {
    auto r = platform::runHelper({test::TestNet::tool().string(), "socks-udp", "127.0.0.1:10808", target, text}, {},
                                 std::chrono::seconds(15));
    if (!r) return "<" + r.error() + ">";
    if (r->exitCode != 0) return "<no answer, status " + std::to_string(r->exitCode) + ">";
    auto out = r->output;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

std::vector<long> engineChildren(long parent) {
    return test::childrenRunning(parent ? parent : static_cast<long>(::getpid()), kEngineFileName);
}

}  // namespace velkora::e2e
