#pragma once
// The main window and the ways to show the interface outside it.
#include <expected>
#include <functional>
#include <string>
#include <vector>

namespace velkora {

// Shows the interface and blocks while the window is open. An error means no
// window could be shown (or the app-mode browser ended with a failure status).
std::expected<void, std::string> runWindow();

// Opens an app-mode window on an instance that is already running; returns at once.
void openWindow();

// Hands the address to the user's default handler; returns at once.
void openURL(const std::string& address);

// Per OS: the app-mode browser's command, built but not started; the error
// "Microsoft Edge не найден" (on Linux "Браузер не найден") when there is no such browser.
std::expected<std::vector<std::string>, std::string> edgeCmd();

// The fallback window: the app-mode browser started as the user's own program and
// waited for; no error when it ends with status 0.
std::expected<void, std::string> runAppModeWindow();

// The app-mode browser's command line for `program`, with its own profile folder,
// the same on both desktops.
std::vector<std::string> appModeCommand(const std::string& program, const std::string& profile);

// Set once by the window host when its window is ready; brings the window forward.
void setShowHook(std::function<void()> hook);
// Calls the show hook if it is set; returns whether it was.
bool callShowHook();

// Set once by the program: how it ends when the desktop goes away under its window
// (the display connection is lost). The hook does not return.
void setSessionEndHook(std::function<void()> hook);
// Runs the hook; without one, ends the process with status 0.
[[noreturn]] void endSession();

// Removes the notification-area icon if it was added.
void trayRemove();

}  // namespace velkora
