#include "desktop/clipboard.hpp"

namespace velkora {

std::string trimClipboardText(std::string_view text) {
    constexpr std::string_view space = " \t\r\n";
    auto b = text.find_first_not_of(space);
    if (b == std::string_view::npos) return {};
    auto e = text.find_last_not_of(space);
    return std::string(text.substr(b, e - b + 1));
}

}  // namespace velkora
