#pragma once
// The window checks that the X11 and the Wayland suites both make, on the program's
// window as their session shows it. Each records its failures with gtest; the suites
// start the program and keep their session's own checks beside these.
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "tests/desktop/sni_watcher.hpp"
#include "tests/support/desktop_session.hpp"

namespace velkora::desktop_test {

// The page's close dot, in the title bar's top right corner (a plain pixel when hidden).
Pixel closeDot(DesktopSession& s);
// Opens the page's close dialog; its first button's top and bottom on the screen,
// or {-1, -1} (a failure recorded) when it did not open.
std::pair<int, int> openCloseDialog(DesktopSession& s);
// Opens the close dialog and picks its first button ("Свернуть в трей") or its second
// ("Закрыть и отключить VPN"), found by the first one's colour; `remember` ticks the
// box under them first.
void closeDialog(DesktopSession& s, bool quit, bool remember = false);

// Comes at its own size with the keyboard focus, the page's title bar in the
// window's top edge (no frame around it).
void checkOpensAtItsSizeFocusedAndFrameless(DesktopSession& s);
// The page's title bar drags the window; its bottom right corner resizes it, the
// top left corner staying put, down to the minimum and no further.
void checkTitleBarDragsAndTheCornerResizesDownToTheMinimum(DesktopSession& s);
// Hidden by the close dialog's first button (the program still running), the window
// comes back focused from the tray menu's "Открыть VELKORA VPN" and from the item's
// activation.
void checkHiddenToTheTrayAndBackFromTheItemAndItsMenu(DesktopSession& s, dtest::SniWatcher& panel,
                                                      const std::function<bool()>& programRunning);
// Hidden to the tray, the window comes back focused at its size when the program is
// started again; `secondStart` returns the second start's exit status.
void checkASecondStartBringsTheHiddenWindowBack(DesktopSession& s,
                                                const std::function<std::optional<int>()>& secondStart);

// The two ways out that the window itself offers: the session's close (Alt+F4, bound
// as GNOME binds it) and the close dialog's second button.
enum class Quit { AltF4, CloseDialog };
// Takes that way out (the program's end is the caller's to wait for).
void quitThrough(DesktopSession& s, Quit way);
// The log's message for it: "quit: window closed" or "quit: window close dialog".
std::string quitMessage(Quit way);
// The program's log names one way out, exactly once, and it is `message`.
void checkQuitLoggedOnce(const std::string& log, const std::string& message);

// A sign-in code that the page copies (through the program's local server at `port`)
// reaches other programs through the session's clipboard, and one they copied
// reaches the page, Cyrillic letters and all.
void checkASignInCodeCopiedAndPastedBothWays(DesktopSession& s, int port);

}  // namespace velkora::desktop_test
