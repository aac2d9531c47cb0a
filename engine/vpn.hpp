#pragma once
// The one VPN connection of the process: starts and supervises the engine.
#include <cstdint>
#include <string>

namespace velkora {

// What the bridge's "state" command reports.
struct StateRecord {
    std::string state = "OFF";  // "OFF", "CONNECTING", "ON", "ERROR"
    std::string error;
    std::int64_t connectedAt = 0;  // Unix milliseconds, only while "ON"
    std::string label;
};

class VPN {
public:
    void Start(std::string servers, std::string selected, std::string label, std::string routing);
    void Stop();
    StateRecord State();
};

// The process-wide instance, alive from start-up to exit.
VPN& theVPN();

}  // namespace velkora
