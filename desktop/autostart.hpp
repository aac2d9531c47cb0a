#pragma once
// Starting with the user's session: an entry the desktop runs at log-in, which
// starts this very program waiting in the tray. The switch reads what the system
// holds; an entry that starts anything else (another copy, an older place) is not
// ours and reads as off.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkora {

// The one command-line argument the program reads: start with the window hidden.
inline constexpr std::string_view kBackgroundArgument = "--background";

// Whether the arguments after the program's name ask for a hidden start; any
// other argument is ignored.
bool startsInBackground(const std::vector<std::string>& args);

// Per desktop (autostart_linux.cpp, autostart_win.cpp): whether the system starts
// this program at log-in, and switching it. Errors are texts for the user.
std::expected<bool, std::string> autostartEnabled();
std::expected<void, std::string> setAutostart(bool on);

// The "autostart" bridge command: "" reads, "1" or "0" sets; the reply is "1" or
// "0", or an error text for the user.
std::string autostartCommand(std::string_view argument);

// --- The entries themselves: pure text work, tested on every platform. ---

// One argument of a desktop entry's Exec key, quoted where the key's rules ask for
// it ("%" doubled); the value is still to be escaped as a string (desktopEntryString).
std::string execArgument(std::string_view arg);
// A desktop entry's string value escaped (backslash, line breaks, tabs).
std::string desktopEntryString(std::string_view value);
// The autostart entry that starts `program` (a full path) with --background.
std::string autostartDesktopEntry(const std::string& program);
// The arguments of the Exec key of the entry's [Desktop Entry] group, as the
// desktop would start them; nothing when there is no such key or it cannot be read.
std::optional<std::vector<std::string>> desktopEntryCommand(std::string_view entry);
// Whether the entry, as the desktop reads it, starts `program` with --background
// at log-in (not hidden, not switched off).
bool desktopEntryStarts(std::string_view entry, const std::string& program);

// The Run value that starts `program` (a full path): quoted, then " --background".
std::string runValue(const std::string& program);
// Whether a Run value starts `program` with --background (paths compared as
// Windows does, without regard to ASCII case).
bool runValueStarts(std::string_view value, const std::string& program);

}  // namespace velkora
