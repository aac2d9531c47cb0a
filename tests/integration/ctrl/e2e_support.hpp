#pragma once
// Pieces shared by the controller's end-to-end tests: the VPN servers (tools/testnet: one
// engine of each kind, whatever reaches them sent to 127.0.0.1 on the port asked for), the
// user's GSettings, and the bridge wired to the program's controller.
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/bridge.hpp"
#include "platform/process.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/testnet.hpp"

namespace velkora::e2e {

inline constexpr std::uint16_t kServerPort = 47420;

// The VPN servers of the tests, from kServerPort on (ports kServerPort to kServerPort + 12).
class ServerEngine {
public:
    explicit ServerEngine(const std::filesystem::path& dir, const std::vector<std::string>& dns = {});
    ~ServerEngine();
    void stop();
    test::TestNet& net() { return *net_; }

private:
    std::unique_ptr<test::TestNet> net_;
};

// The server list the page would send for the servers started last: one entry, id "e2e-1",
// of `kind` ("tcp": VLESS REALITY; "xhttp"; "hysteria2"); "all": the service's whole list.
std::string serverList(const std::string& kind = "tcp");
// The same one-entry list for an entry of the test's own (a changed copy of one of those).
std::string serverList(const nlohmann::json& entry);

// The bridge as the program wires it to the controller.
http::Response callBridge(const std::string& command, const std::string& body = "[]");
StateRecord waitForState(const std::string& state, std::chrono::milliseconds limit);

// `gsettings get SCHEMA KEY` in a separate process, so the value is what other programs see.
std::string gsettingsGet(const std::string& schema, const std::string& key);
void gsettingsSet(const std::string& schema, const std::string& key, const std::string& value);

inline const std::string kProxySchema = "org.gnome.system.proxy";
// The user's own manual proxy (http and https on user.proxy:`port`, and the hosts
// that bypass it), which every path must give back exactly.
void setUserProxy(const std::string& port, const std::string& ignoreHosts);
// The proxy keys as other programs read them, one "schema key value" line each.
std::string proxySnapshot();

// How a request reaches the engine: its HTTP inbound (10809) as a plain proxy request or as
// CONNECT, or its SOCKS5 inbound (10808) with the name resolved on the far side.
enum class Via { Http, Connect, Socks };
const char* viaName(Via via);

// `curl` through one of the engine's inbounds; returns "<status> <body>" ("000 " when no
// answer came within `limit`).
std::string fetchVia(Via via, const std::string& url, std::chrono::seconds limit = std::chrono::seconds(5));
inline std::string fetchThroughProxy(const std::string& url) { return fetchVia(Via::Http, url); }
// One datagram to `target` (HOST:PORT) through the SOCKS5 inbound's UDP relay: the answer,
// or "<no answer ...>".
std::string udpThroughSocks(const std::string& target, const std::string& text);

// Children of a process (this one by default) that run the engine the program wrote out
// (its file name is kEngineFileName, whatever engine it carries).
std::vector<long> engineChildren(long parent = 0);
using test::processAlive;

}  // namespace velkora::e2e
