#pragma once
// Where the program serves its interface: every layer names it, none owns it.
#include <string>

namespace velkora {

// The fixed port of the local server, which is also the single-instance lock.
inline constexpr int kLocalPort = 47321;

inline std::string interfaceURL() { return "http://127.0.0.1:" + std::to_string(kLocalPort) + "/"; }

// The run's key, set once by start-up before any window or browser opens. The
// interface only answers a caller that carries it; the page gets it as a cookie
// by opening launchURL() once.
void setLaunchKey(std::string key);
// The interface's address with "?key=" and the run's key (the bare address while
// no key is set). Never written to the log: it opens the program to whoever has it.
std::string launchURL();

}  // namespace velkora
