#pragma once
// The local VPN server engine that tests talk to and the client's side of it, from the
// one configuration template (tests/support/vless-server.json) that the shell and page
// tests use too.
#include <nlohmann/json.hpp>

#include <string>

namespace velkora::test {

// The user id the template's server admits.
std::string vlessUserId();
// The server engine's configuration: VLESS on 127.0.0.1:`port`, everything that reaches it
// sent to `redirect` ("127.0.0.1:0" keeps the port the client asked for).
nlohmann::json vlessServerConfig(int port, const std::string& redirect = "127.0.0.1:0");
// The outbound of a server entry that reaches that engine.
nlohmann::json vlessOutbound(int port);

}  // namespace velkora::test
