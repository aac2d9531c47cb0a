// The clipboard on Linux through wl-clipboard (Wayland) or xclip (X11). Both carry
// UTF-8 text, so non-Latin letters pass unchanged. Each call has a time limit: a
// helper that hangs (no display, a stuck selection owner) must not hold a request.
#include <chrono>
#include <cstdlib>
#include <vector>

#include "desktop/clipboard.hpp"
#include "platform/process.hpp"

namespace velkora {
namespace {

constexpr std::chrono::milliseconds kHelperLimit{2000};

bool onWayland() {
    const char* w = std::getenv("WAYLAND_DISPLAY");
    return w && *w && !platform::findOnPath("wl-paste").empty();
}

}  // namespace

std::string clipboardGet() {
    std::vector<std::string> argv = onWayland()
                                        ? std::vector<std::string>{"wl-paste", "--no-newline", "--type", "text"}
                                        : std::vector<std::string>{"xclip", "-selection", "clipboard", "-o"};
    auto r = platform::runHelper(argv, {}, kHelperLimit);
    if (!r || r->timedOut || r->exitCode != 0) return {};
    return trimClipboardText(r->output);
}

void clipboardSet(std::string_view text) {
    std::vector<std::string> argv =
        onWayland() ? std::vector<std::string>{"wl-copy", "--type", "text/plain;charset=utf-8"}
                    : std::vector<std::string>{"xclip", "-selection", "clipboard", "-i"};
    (void)platform::runHelper(argv, text, kHelperLimit);
}

}  // namespace velkora
