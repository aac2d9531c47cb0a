/*
 * Gives both clipboard sides one trimming rule, returning an owned copy.
 */
#include "desktop/clipboard.hpp"

#include "platform/text.hpp"

namespace velkora {

std::string trimClipboardText(std::string_view s) { return std::string(text::trim(s, text::Space::lines)); }

}  // namespace velkora
