#pragma once
// What the Linux window host needs of its web view beyond the shared interface.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/web_view.hpp"

namespace velkora {

// WebView::create's error when the session has no display at all.
inline constexpr const char* kNoDisplay = "нет дисплея";

// The last button press on the web view, for the window manager's move and resize.
struct PointerPress {
    int button = 0;
    int xRoot = 0;
    int yRoot = 0;
    std::uint32_t time = 0;
};

class LinuxWindow {
public:
    virtual ~LinuxWindow() = default;
    // The press that is still held, if any: a move or resize may start only then.
    virtual bool buttonHeld(PointerPress& press) = 0;
};

// The Linux side of a web view made by WebView::create; null for any other.
LinuxWindow* linuxWindow(WebView& view);

// The page's two font lists, as its style sheet gives them: the custom property, the
// families most wanted first, then the generic family that always stays.
struct PageFontList {
    std::string_view property;
    std::vector<std::string_view> families;
    std::string_view generic;
};
const std::vector<PageFontList>& pageFontLists();

// The list as the style sheet writes it: names with a space quoted.
std::string cssFontList(const std::vector<std::string_view>& families, std::string_view generic);

// A style sheet that gives the page the same lists with only the families `installed`
// finds. WebKit asks fontconfig for every name at the page's first layout, some 30 ms for
// each that is not there, and the first paint waits for it; the font chosen stays the one
// the full list would choose.
std::string installedFontsSheet(const std::function<bool(std::string_view)>& installed);

// Whether the web view draws without compositing. WEBKIT_DISABLE_COMPOSITING_MODE, when
// set, decides as WebKit reads it (any value but "0" turns compositing off); otherwise a
// machine without a GPU render node draws without it: compositing on GL that the CPU
// emulates costs several times what plain drawing does, for the same pixels.
bool drawWithoutCompositing(const char* compositingSwitch, bool haveRenderNode);

// The program's icon drawn at `size` pixels from the embedded artwork; null if it
// cannot be drawn. The caller owns the reference.
GdkPixbuf* programIcon(int size);

}  // namespace velkora
