#pragma once
// Per-user system proxy: switch to the engine, and put the user's settings back.
#include <string>

namespace velkora {

// Puts the saved proxy settings back if a record of them exists; safe any time.
void restoreProxy();

}  // namespace velkora
