#pragma once
// The native bridge: POST "/bridge/<command>" with a JSON array of strings,
// plain-text replies. The page's bridge.js is the other end.
#include <functional>
#include <string>
#include <string_view>

#include "app/http.hpp"
#include "engine/vpn.hpp"

namespace velkora {

// The handler for every path under "/bridge/".
http::Response bridge(const http::Request& request);

// What the commands reach; the handler above uses the program's real ones.
// Tests replace any of them.
struct BridgeServices {
    std::function<void()> quit;  // starts the quit task
    // Calls the show hook if set, with the start's activation token (reply empty);
    // without one, the reply is an address with a fresh ticket, so the start that
    // asked can open the interface itself.
    std::function<std::string(std::string)> show;
    std::function<void(std::string)> copy;
    std::function<std::string()> paste;
    std::function<std::string()> hwid;
    std::function<std::string()> osVersion;
    std::function<StateRecord()> state;
    std::function<void()> watched;  // the home screen read the state ("state" with "home")
    std::function<void(std::string, std::string, std::string, std::string)> start;  // runs Start on a task
    std::function<void()> stop;                                                      // runs Stop on a task
    std::function<void(std::string)> openUrl;
    std::function<std::string(std::string)> autostart;  // "" reads, "1"/"0" sets; "1", "0" or an error text
    std::function<bool()> firstLoad;                     // true once per run of the program
    std::function<std::string()> unwritableFolder;       // the data folder when it cannot be written, else ""
    std::string_view buildStamp;  // "build"
    std::string_view model;       // "model"
    std::string_view version;     // "version"
};
BridgeServices programBridgeServices();
// Wires "connect", "connectEx", "disconnect" and "state" to a controller: Start and
// Stop each run on a task of their own, so the reply never waits for them.
void wireVpn(BridgeServices& services, VPN& vpn);
http::Response bridge(const http::Request& request, const BridgeServices& services);

// The "state" reply: compact JSON, keys in ascending order; "noAnswer" only when true.
std::string stateJson(const StateRecord& record);

}  // namespace velkora
