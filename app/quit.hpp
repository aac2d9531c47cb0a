#pragma once
// The program's ways out that do not return through the entry routine.

namespace velkora {

// The bridge's "quit": returns at once; a thread of its own waits 100 ms (so the
// reply gets out), stops the VPN connection, removes the tray icon and ends the
// process with status 0.
void startQuitTask();

// Every way out calls this before the process ends: waits (about a second at most)
// for a proxy switch in progress, puts the user's proxy settings back, refuses any
// later switch, and stops the VPN connection; the log says what state it ended.
void stopConnectionForExit();

// Ends the process at once with status 0, without running static destructors
// under threads that are still serving.
[[noreturn]] void endProcess();

}  // namespace velkora
