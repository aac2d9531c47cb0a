// Placeholder for builds whose OS has no signal watcher yet (Windows until its
// console control handler lands): nothing is watched.
#include "platform/signals.hpp"

namespace velkora::platform {

void watchSignals(std::function<void()>) {}

}  // namespace velkora::platform
