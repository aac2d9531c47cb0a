#pragma once
// The Linux window host's page-facing side, for the host's own tests.
#include "desktop/web_view.hpp"
#include "desktop/window_host.hpp"

// bindWindowControls (window_host.hpp) on Linux: move and resize go through the
// window manager while the pressing button is held (resize only for the edge codes
// 10 to 17), minimise iconifies.

#include <optional>
#include <string>

namespace velkora {

// The start-up token GTK should be given as DESKTOP_STARTUP_ID, the only one GTK 3
// reads on Wayland: the launcher's XDG_ACTIVATION_TOKEN when it set one and no
// DESKTOP_STARTUP_ID; nothing when there is nothing to hand on. Null is unset.
std::optional<std::string> startupIdToHandOn(const char* activationToken, const char* startupId);

// Hands the launcher's token on as DESKTOP_STARTUP_ID and clears XDG_ACTIVATION_TOKEN
// (GTK reads and clears DESKTOP_STARTUP_ID itself when it opens the display). Called
// first thing in main: the environment may change only before any thread runs.
void handOnStartupToken();

}  // namespace velkora
