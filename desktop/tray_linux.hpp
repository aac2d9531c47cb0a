#pragma once
// The tray on Linux: a StatusNotifier item with a small menu, spoken over the
// session bus the way desktop panels expect it.
#include <filesystem>
#include <functional>

namespace velkora {

struct TrayActions {
    std::function<void()> open;  // the item's activation and the open entry
    std::function<void()> quit;  // the quit entry
};

// Puts the item up on the window thread, whose main loop then answers the panel.
// The icon file is written into `iconFolder`. Without a session bus or a panel
// there is no icon and no error; a panel that starts later still finds the item.
void trayAdd(TrayActions actions, const std::filesystem::path& iconFolder);

}  // namespace velkora
