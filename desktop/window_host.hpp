#pragma once
// The main window and the ways to show the interface outside it.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/interface_url.hpp"

namespace velkora {

class WebView;

// Shows the interface and blocks while the window is open. An error means no
// window could be shown (or the app-mode browser ended with a failure status).
// `hidden`: the program's own window starts in the tray (the page still loads);
// the fallback browser opens all the same, since nothing else could show it later.
std::expected<void, std::string> runWindow(bool hidden = false);

// The program's own window with the web view, the page's window functions and the
// tray; blocks until the window is closed. The error says why it could not be made.
std::expected<void, std::string> runWebView(bool hidden = false);

// Called when the window is shown again (the tray, a second start): a page that
// still stands at its ticket's address found no sign-in there (the ticket was spent
// or ran out before the page loaded) and is opened at a fresh one. A signed-in page
// (at "/") and one whose ticket is still on its way are left as they are.
void signInAgainIfNeeded(WebView& view);

// Binds velkoraResize, velkoraDrag and velkoraMin to the view's window; each acts
// on a later turn of the window's loop, after the page's call has returned.
void bindWindowControls(WebView& view);

// The argument of velkoraResize when it is one of the eight edge and corner codes
// (10 to 17, the order of Windows' hit-test codes); anything else is no edge.
std::optional<int> resizeEdge(const std::string& argsJson);

// The tray menu's two entries, on every desktop.
inline constexpr std::string_view kTrayOpenLabel = "Открыть VELKORA VPN";
inline constexpr std::string_view kTrayQuitLabel = "Выйти (VPN отключится)";

// Opens an app-mode window (or, without one, the default browser) at `address`, a
// running instance's address with a ticket it made; returns at once.
void openWindow(const std::string& address);

// Hands the address to the user's default handler; returns at once.
void openURL(const std::string& address);

// A link that may be handed to the system's handler: http, https or tg, a place
// after the scheme, and no whitespace, quote or control character anywhere.
bool shellSafeLink(std::string_view url);

// Where the window sends a page of another site: a web address (http or https) opens
// with the user's default handler, outside the program; anything else is dropped.
void openOutside(const std::string& url);

// The interface's origin, the only one whose pages the window shows.
inline std::string interfaceOrigin() {
    auto url = interfaceURL();
    return url.substr(0, url.size() - 1);
}

// Per OS: the app-mode browser's command at `address`, built but not started; the error
// "Microsoft Edge не найден" (on Linux "Браузер не найден") when there is no such browser.
std::expected<std::vector<std::string>, std::string> edgeCmd(const std::string& address);

// The fallback window: the app-mode browser started as the user's own program at
// launchURL() and waited for; no error when it ends with status 0.
std::expected<void, std::string> runAppModeWindow();

// The app-mode browser's command line for `program` at `address`, with its own
// profile folder, the same on both desktops. The address is one a ticket opens,
// never one with the run's key: every user of the machine can read a command line.
std::vector<std::string> appModeCommand(const std::string& program, const std::string& profile,
                                        const std::string& address);

// Set once by the window host when its window is ready; brings the window forward.
void setShowHook(std::function<void()> hook);
// Calls the show hook if it is set; returns whether it was. `activationToken` is the
// desktop's token of the start that asked (empty: none); the hook takes it with
// takeActivationToken. A token that is not 1 to 256 printable ASCII characters is dropped.
bool callShowHook(const std::string& activationToken = {});
// Keeps a token for the next show the same way (the tray item gets one from its panel).
void setActivationToken(const std::string& token);
// The token left by the last callShowHook or setActivationToken, once; empty when there is none.
std::string takeActivationToken();

// Set once by the program: how it ends when the desktop goes away under its window
// (the display connection is lost). The hook does not return.
void setSessionEndHook(std::function<void()> hook);
// Runs the hook; without one, ends the process with status 0.
[[noreturn]] void endSession();

// Removes the notification-area icon if it was added.
void trayRemove();

}  // namespace velkora
