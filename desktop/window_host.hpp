#pragma once
// The main window and the ways to show the interface outside it.
#include <expected>
#include <functional>
#include <string>

namespace velkora {

// Shows the interface and blocks while the window is open. An error means no
// window could be shown (or the app-mode browser ended with a failure status).
std::expected<void, std::string> runWindow();

// Opens an app-mode window on an instance that is already running; returns at once.
void openWindow();

// Hands the address to the user's default handler; returns at once.
void openURL(const std::string& address);

// Set once by the window host when its window is ready; brings the window forward.
void setShowHook(std::function<void()> hook);
// Calls the show hook if it is set; returns whether it was.
bool callShowHook();

// Removes the notification-area icon if it was added.
void trayRemove();

}  // namespace velkora
