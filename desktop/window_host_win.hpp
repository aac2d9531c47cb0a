#pragma once
// The steps of the Windows window host, apart so that they can be tested.
#include <windows.h>

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace velkora {

// runWebView (window_host.hpp) answers "WebView2 недоступен" when the web view
// cannot be created, and logs the runtime's own reason.

// The host window's procedure, put in front of its own: the tray's messages, the
// show hook's message, and a frame of nothing while the window is not maximised.
LRESULT CALLBACK subclassProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// Makes the window frameless: subclassProc in front, style 0x920F0000 (a popup
// that keeps its sizing frame, system menu and the minimise and maximise boxes),
// the frame recalculated, and round corners where the system offers them.
void makeFrameless(HWND window);

// What the page's window functions do to the host window; argsJson is the page
// call's arguments as a JSON array.
void windowAction(HWND window, const std::string& binding, const std::string& argsJson);

// Posted to the host window by the show hook: show, restore, bring forward.
inline constexpr UINT kShowMainMessage = WM_APP + 78;

// msedge.exe under ProgramFiles(x86), ProgramFiles or LOCALAPPDATA (first found), or empty.
std::filesystem::path edgePath();

// Edge in app mode on the interface with its own profile folder ("window" in the
// data folder); "Microsoft Edge не найден" without Edge. Built, not started.
std::expected<std::vector<std::string>, std::string> edgeCmd(const std::string& address);

}  // namespace velkora
