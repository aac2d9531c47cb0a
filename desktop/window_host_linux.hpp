#pragma once
// The Linux window host's page-facing side, for the host's own tests.
#include "desktop/web_view.hpp"

namespace velkora {

// Binds velkoraResize, velkoraDrag and velkoraMin to the view's window: move and
// resize through the window manager while the pressing button is held (resize
// only for the edge codes 10 to 17), minimise by iconifying.
void bindWindowControls(WebView& view);

}  // namespace velkora
