#pragma once
// The entry routine: data folder, log, single instance, server, window, ways out.

namespace velkora {

// Runs the program; returns the process exit status (always 0) or never returns
// in the browser fallback.
int runProgram();

}  // namespace velkora
