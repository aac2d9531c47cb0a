#pragma once
// The entry routine: data folder, log, single instance, server, window, ways out.
#include <string>
#include <vector>

namespace velkora {

// Runs the program; returns the process exit status (always 0) or never returns
// in the browser fallback. `args` are the command-line arguments after the
// program's name; only --background is read (the window starts in the tray).
int runProgram(const std::vector<std::string>& args = {});

// Arms the signal watcher and returns at once: from now on the first interrupt or
// terminate signal stops the VPN connection and ends the process with status 0.
// (Before, a signal ends the process with status 0 and stops nothing.)
void cleanupOnSignal();

}  // namespace velkora
