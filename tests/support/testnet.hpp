#pragma once
// The tests' VPN servers (velkora-testnet): one server engine of each kind the service hands
// out, with the camouflage site, the probe, a secure DNS server, a site and a UDP echo reached
// only through the servers, and a recording forwarder in front of each server. Binds fixed
// ports on 127.0.0.x: run inside a network namespace of the test's own.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace velkora::test {

class TestNet {
public:
    // Makes keys, certificates and configurations in `dir` and starts everything; `dns`
    // holds NAME=ADDR pairs for the secure DNS server. Throws when a part does not start.
    TestNet(const std::filesystem::path& dir, int base, const std::vector<std::string>& dns = {});
    ~TestNet();
    TestNet(const TestNet&) = delete;
    TestNet& operator=(const TestNet&) = delete;

    static inline const std::vector<std::string> kKinds = {"tcp", "xhttp", "hysteria2"};

    const nlohmann::json& layout() const { return layout_; }
    // The service's server list (ids nl-1, de-1, fi-1), and one kind's entry.
    const nlohmann::json& entries() const { return entries_; }
    nlohmann::json entry(const std::string& kind) const;
    int sitePort() const { return layout_.at("site").get<int>(); }
    std::string userId() const { return layout_.at("userId"); }
    std::string password() const { return layout_.at("password"); }
    // The test root, for engines that check the probe and the DNS server with the system's roots.
    std::filesystem::path roots() const { return dir_ / "roots.pem"; }

    void stopServer(const std::string& kind);
    void startServer(const std::string& kind);
    // POST to the control port ("/drop?kind=tcp", ...); GET /stats as JSON.
    void control(const std::string& pathAndQuery);
    nlohmann::json stats();
    // velkora-testnet leaks: empty when the records hold none of the needles, else its report.
    std::string leaks(const std::vector<std::string>& needles) const;

    // The engine and the tool this tree built (VELKORA_SERVER_ENGINE, VELKORA_TESTNET override).
    static std::filesystem::path xray();
    static std::filesystem::path tool();

private:
    std::filesystem::path dir_;
    nlohmann::json layout_, entries_;
    std::unique_ptr<platform::Process> serve_;
    std::map<std::string, std::unique_ptr<platform::Process>> servers_;
};

}  // namespace velkora::test
