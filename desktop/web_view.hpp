#pragma once
// The web view host: a native top-level window with an embedded web view that
// fills it. One interface, one implementation per desktop (web_view_linux.cpp:
// WebKitGTK; web_view_win.cpp: the Edge web view runtime), picked by the build.
// Every call but dispatch() belongs to the window thread.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace velkora {

struct WebViewOptions {
    std::filesystem::path dataFolder;  // the web view's own storage (local storage, cache)
    std::string title;
    int width = 0;   // outer size at creation, centred on the primary screen
    int height = 0;
    int iconId = 1;  // icon resource of the program file (Windows); the theme icon elsewhere
    bool debug = false;  // developer tools and the default context menu
    // The only origin ("http://127.0.0.1:47321") whose pages load in the window and
    // may call the bindings; empty: any. A link or new window to a web address
    // elsewhere goes to `openOutside` (which applies its own rules), any other is
    // dropped; downloads are refused.
    std::string ownOrigin;
    std::function<void(const std::string& url)> openOutside;
    bool shown = true;   // false: made and loaded, but not shown until asked
    // Where the page is loaded again after its process died (the address given to
    // navigate() was good for one load); empty: that address.
    std::function<std::string()> reopen;
};

// Whether `url` is a page of `origin` (scheme, host and port exactly, then a path).
bool sameOrigin(std::string_view url, std::string_view origin);

// What the window does with a page it is asked to show.
enum class PageRoute {
    load,         // in the window itself
    openOutside,  // not here: handed to WebViewOptions::openOutside
    drop,         // not here, and nowhere else either
};
// Decides for every desktop's window: `newWindow` when the page asks for another
// window, `followed` when the user followed a link (a script or a frame that leads
// elsewhere is only stopped). An empty `ownOrigin` lets the window go anywhere.
PageRoute routePage(std::string_view url, std::string_view ownOrigin, bool newWindow, bool followed);

class WebView {
public:
    // Creates the window with its web view (shown unless options.shown is false);
    // the error says why it could not.
    static std::expected<std::unique_ptr<WebView>, std::string> create(const WebViewOptions& options);

    virtual ~WebView() = default;

    // The host window: HWND on Windows, GtkWindow* on Linux.
    virtual void* nativeHandle() = 0;
    // The window cannot be made smaller than this.
    virtual void setMinSize(int width, int height) = 0;
    // A global function `name` in every document, defined before the page's own
    // scripts. A call hands its arguments, as a JSON array, to fn on the window
    // thread; the page does not wait and gets no result. False if it could not bind.
    virtual bool bind(const std::string& name, std::function<void(const std::string& argsJson)> fn) = 0;
    // Runs fn on the window thread at the next turn of the loop; safe from any thread.
    virtual void dispatch(std::function<void()> fn) = 0;
    virtual void navigate(const std::string& url) = 0;
    // The address of the page the view stands at; empty before the first.
    virtual std::string address() = 0;
    // Runs the window's loop until the window is destroyed.
    virtual void run() = 0;
    // Asks the window to close; run() then returns.
    virtual void destroy() = 0;
};

}  // namespace velkora
