#pragma once
// The Linux window host's page-facing side, for the host's own tests.
#include "desktop/web_view.hpp"
#include "desktop/window_host.hpp"

// bindWindowControls (window_host.hpp) on Linux: move and resize go through the
// window manager while the pressing button is held (resize only for the edge codes
// 10 to 17), minimise iconifies.
