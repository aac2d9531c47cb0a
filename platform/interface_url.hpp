#pragma once
// Where the program serves its interface: every layer names it, none owns it.
#include <string>

namespace velkora {

// The fixed port of the local server, which is also the single-instance lock.
inline constexpr int kLocalPort = 47321;

inline std::string interfaceURL() { return "http://127.0.0.1:" + std::to_string(kLocalPort) + "/"; }

}  // namespace velkora
