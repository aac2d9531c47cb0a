#pragma once
// The interrupt and terminate signals (on Windows: the console control events).
#include <functional>

namespace velkora::platform {

// Starts the watcher and returns at once: on the first interrupt or terminate
// signal, `onSignal` runs on a thread of its own. Later signals are ignored.
void watchSignals(std::function<void()> onSignal);

}  // namespace velkora::platform
