#pragma once
// What the portable window host (window_host.cpp) asks of one desktop's window
// system; window_host_linux.cpp and window_host_win.cpp each implement it.
// Everything runs on the window thread unless it says otherwise.
#include <functional>
#include <string>

namespace velkora {
class WebView;
}

namespace velkora::window_system {

// The text runWebView returns when the web view could not be made; the cause is
// logged where the user's text leaves it out.
std::string creationFailed(const std::string& cause);

// The new window joins the desktop (its frame, the end of the session).
void attach(WebView& view);

// One of the page's window functions velkoraResize, velkoraDrag, velkoraMin and
// velkoraHide, on a later turn of the loop than the page's call.
void act(WebView& view, const std::string& binding, const std::string& argsJson);

// velkoraClose: the window closes and the loop ends, on a later turn.
void close(WebView& view);

// The show hook: called from any thread, also after the window is gone, and only
// hands the work to the window thread.
std::function<void()> showHook(WebView& view);

// The tray icon that brings the window back or ends the program.
void addTray(WebView& view);

}  // namespace velkora::window_system
