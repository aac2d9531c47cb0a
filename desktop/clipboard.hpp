#pragma once
// The clipboard's text, for pasting sign-in codes and copying the account code.
// clipboard_win.cpp / clipboard_linux.cpp implement the two calls; text is UTF-8.
#include <string>
#include <string_view>

namespace velkora {

// The clipboard's text with surrounding white space removed; empty when there is
// none or it cannot be read. Never blocks for long.
std::string clipboardGet();

// Puts the text on the clipboard; failures are ignored.
void clipboardSet(std::string_view text);

// Removes leading and trailing spaces, tabs, CR and LF (shared by both sides).
std::string trimClipboardText(std::string_view text);

}  // namespace velkora
