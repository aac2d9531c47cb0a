// The web view host on Linux: an undecorated GTK3 window filled by a WebKitGTK
// web view. Page calls reach the host through one script message handler; a user
// script at document start defines the bound functions that post to it.
#include <fontconfig/fontconfig.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/script_dialog.hpp"
#include "desktop/web_view.hpp"
#include "desktop/web_view_linux.hpp"
#include "embedded/resources_icon_svg.hpp"

namespace velkora {
namespace {

constexpr const char* kHandler = "velkora";
// The page's process: a limit in MB, the shares of it at which it starts to release
// memory gently and then hard, and how often it looks.
constexpr guint kPageMemoryLimitMb = 256;
constexpr double kConservativeShare = 0.33;
constexpr double kStrictShare = 0.5;
constexpr double kPressurePollSeconds = 10;

bool haveDisplay() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"})
        if (const char* v = std::getenv(name); v && *v) return true;
    return false;
}

// A GPU's render node: without one, WebKit's compositing runs on GL emulated by the CPU.
bool haveRenderNode() {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec))
        if (entry.path().filename().string().starts_with("renderD")) return true;
    return false;
}

// Drawing without compositing, WebKit ignores the mouse wheel on a page whose root
// forbids overscroll; it draws no overscroll effect there to forbid, so the root may
// allow it without any change to the look.
void letTheWheelScroll(WebKitUserContentManager* ucm) {
    WebKitUserStyleSheet* sheet = webkit_user_style_sheet_new(
        "html, body { overscroll-behavior: auto !important; }", WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
    webkit_user_content_manager_add_style_sheet(ucm, sheet);
    webkit_user_style_sheet_unref(sheet);
}

// Whether fontconfig has a font of exactly this family (not merely a stand-in for it).
bool fontInstalled(std::string_view family) {
    const std::string name(family);
    FcPattern* pattern = FcPatternCreate();
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(name.c_str()));
    FcObjectSet* fields = FcObjectSetBuild(FC_FAMILY, nullptr);
    FcFontSet* fonts = FcFontList(nullptr, pattern, fields);
    const bool found = fonts && fonts->nfont > 0;
    if (fonts) FcFontSetDestroy(fonts);
    FcObjectSetDestroy(fields);
    FcPatternDestroy(pattern);
    return found;
}

void nameOnlyInstalledFonts(WebKitUserContentManager* ucm) {
    WebKitUserStyleSheet* sheet = webkit_user_style_sheet_new(installedFontsSheet(fontInstalled).c_str(),
                                                              WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                              WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
    webkit_user_content_manager_add_style_sheet(ucm, sheet);
    webkit_user_style_sheet_unref(sheet);
}

// The page's process is told to give memory back (caches, collected script heap) well
// before the machine is short of it: the page is small, and whatever it grows beyond
// that is left over from screens already gone.
WebKitMemoryPressureSettings* pagePressure() {
    WebKitMemoryPressureSettings* s = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_memory_limit(s, kPageMemoryLimitMb);
    webkit_memory_pressure_settings_set_conservative_threshold(s, kConservativeShare);
    webkit_memory_pressure_settings_set_strict_threshold(s, kStrictShare);
    webkit_memory_pressure_settings_set_poll_interval(s, kPressurePollSeconds);
    return s;
}

// The web view's helper processes inherit every descriptor not marked
// close-on-exec: the local server's listening socket among them, which would then
// hold the port (our single-instance lock) after this process is gone.
void keepDescriptorsFromChildren() {
#ifdef SYS_close_range
    if (::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */) == 0) return;
#endif
    for (int fd = 3; fd < 1024; ++fd)
        if (int flags = ::fcntl(fd, F_GETFD); flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// The window manager picks the size it shows from this list.
GList* programIcons() {
    GList* icons = nullptr;
    for (int size : {256, 128, 64, 48, 32, 24, 16})
        if (GdkPixbuf* icon = programIcon(size)) icons = g_list_append(icons, icon);
    return icons;
}

class GtkWebView final : public WebView, public LinuxWindow {
public:
    ~GtkWebView() override {
        destroy();
        if (ucm_) g_object_unref(ucm_);
    }

    static std::expected<std::unique_ptr<WebView>, std::string> make(const WebViewOptions& o) {
        if (!haveDisplay()) return std::unexpected(std::string(kNoDisplay));
        if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("дисплей недоступен"));
        keepDescriptorsFromChildren();
        auto self = std::unique_ptr<GtkWebView>(new GtkWebView());
        if (auto made = self->build(o); !made) return std::unexpected(made.error());
        return std::unique_ptr<WebView>(std::move(self));
    }

    void* nativeHandle() override { return window_; }

    void setMinSize(int width, int height) override {
        if (!window_) return;
        GdkGeometry g{};
        g.min_width = width;
        g.min_height = height;
        gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &g, GDK_HINT_MIN_SIZE);
    }

    bool bind(const std::string& name, std::function<void(const std::string&)> fn) override {
        if (!ucm_ || name.empty() || !fn) return false;
        bindings_[name] = std::move(fn);
        installScript();
        return true;
    }

    void dispatch(std::function<void()> fn) override {
        // g_idle_add is safe from any thread and runs on the default main context,
        // the window thread's.
        auto* task = new std::function<void()>(std::move(fn));
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer p) -> gboolean {
                (*static_cast<std::function<void()>*>(p))();
                return G_SOURCE_REMOVE;
            },
            task, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
    }

    void navigate(const std::string& url) override {
        opened_ = url;
        if (view_) webkit_web_view_load_uri(view_, url.c_str());
    }

    std::string address() override {
        const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
        return uri ? uri : "";
    }

    void run() override {
        if (window_) gtk_main();
    }

    void destroy() override {
        if (window_) gtk_widget_destroy(window_);  // "destroy" clears window_ and ends the loop
    }

    // LinuxWindow
    bool buttonHeld(PointerPress& press) override {
        if (!window_ || !pressed_) return false;
        GdkWindow* gw = gtk_widget_get_window(window_);
        GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window_));
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        if (!gw || !pointer) return false;
        GdkModifierType mask{};
        gdk_window_get_device_position(gw, pointer, nullptr, nullptr, &mask);
        // A quick click's call arrives after the release: the window would jump.
        if (!(mask & (GDK_BUTTON1_MASK << (press_.button - 1)))) return false;
        press = press_;
        return true;
    }

private:
    GtkWebView() = default;

    std::expected<void, std::string> build(const WebViewOptions& o) {
        std::string base = o.dataFolder.string();
        auto dataDir = base + "/data", cacheDir = base + "/cache";
        WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
            "base-data-directory", dataDir.c_str(), "base-cache-directory", cacheDir.c_str(), nullptr);
        WebKitMemoryPressureSettings* pressure = pagePressure();
        auto* context = static_cast<WebKitWebContext*>(g_object_new(
            WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data, "memory-pressure-settings", pressure, nullptr));
        webkit_memory_pressure_settings_free(pressure);
        g_object_unref(data);
        if (!context) return std::unexpected(std::string("WebKitGTK недоступен"));
        // One page that never leaves: nothing of other pages is worth caching.
        webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
        // Cookies beside local storage, so a signed-in session survives a restart either way.
        auto cookies = base + "/cookies.sqlite";
        webkit_cookie_manager_set_persistent_storage(webkit_web_context_get_cookie_manager(context),
                                                     cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);

        ucm_ = webkit_user_content_manager_new();
        webkit_user_content_manager_register_script_message_handler(ucm_, kHandler);
        g_signal_connect(ucm_, (std::string("script-message-received::") + kHandler).c_str(),
                         G_CALLBACK(onMessage), this);
        const bool plain = drawWithoutCompositing(std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE"), haveRenderNode());
        if (plain) letTheWheelScroll(ucm_);
        nameOnlyInstalledFonts(ucm_);

        auto* widget = static_cast<GtkWidget*>(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", ucm_,
                                                                nullptr));
        g_object_unref(context);
        if (!widget) return std::unexpected(std::string("WebKitGTK недоступен"));
        view_ = WEBKIT_WEB_VIEW(widget);
        WebKitSettings* settings = webkit_web_view_get_settings(view_);
        webkit_settings_set_enable_developer_extras(settings, o.debug);
        if (plain) webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        webkit_settings_set_enable_page_cache(settings, FALSE);  // there is no page to go back to
        if (!o.debug) g_signal_connect(view_, "context-menu", G_CALLBACK(+[] { return TRUE; }), nullptr);
        g_signal_connect(view_, "web-process-terminated", G_CALLBACK(onPageProcessGone), this);
        g_signal_connect(view_, "script-dialog", G_CALLBACK(onScriptDialog), this);
        ownOrigin_ = o.ownOrigin;
        reopen_ = o.reopen;
        openOutside_ = o.openOutside;
        g_signal_connect(view_, "decide-policy", G_CALLBACK(onDecide), this);
        g_signal_connect(webkit_web_view_get_context(view_), "download-started",
                         G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer) {
                             webkit_download_cancel(download);
                         }),
                         nullptr);
        g_signal_connect(view_, "button-press-event", G_CALLBACK(onPress), this);
        g_signal_connect(view_, "button-release-event", G_CALLBACK(onRelease), this);

        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window_), o.title.c_str());
        gtk_window_set_decorated(GTK_WINDOW(window_), FALSE);
        gtk_window_set_default_size(GTK_WINDOW(window_), o.width, o.height);
        gtk_window_set_role(GTK_WINDOW(window_), "main");
        if (GList* icons = programIcons()) {
            gtk_window_set_icon_list(GTK_WINDOW(window_), icons);
            g_list_free_full(icons, g_object_unref);
        }
        gtk_container_add(GTK_CONTAINER(window_), widget);
        g_signal_connect(window_, "destroy", G_CALLBACK(onDestroy), this);
        g_signal_connect(window_, "focus-in-event", G_CALLBACK(onFocus), this);
        centre(o.width, o.height);
        // A window started hidden has its page shown inside it already: showing the
        // window later is all it takes.
        if (o.shown) gtk_widget_show_all(window_);
        else gtk_widget_show(widget);
        return {};
    }

    // Centred on the primary monitor, whatever the window manager would pick.
    void centre(int width, int height) {
        GdkDisplay* display = gtk_widget_get_display(window_);
        GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
        if (!monitor) monitor = gdk_display_get_monitor(display, 0);
        if (!monitor) {
            gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
            return;
        }
        GdkRectangle area{};
        gdk_monitor_get_geometry(monitor, &area);
        gtk_window_move(GTK_WINDOW(window_), area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
    }

    // Every bound name becomes a global that posts {name, args} to the handler.
    void installScript() {
        nlohmann::json names = nlohmann::json::array();
        for (auto& [name, fn] : bindings_) names.push_back(name);
        std::string source =
            "(function(){var names=" + names.dump() +
            ";names.forEach(function(n){window[n]=function(){"
            "window.webkit.messageHandlers." + kHandler +
            ".postMessage(JSON.stringify({name:n,args:Array.prototype.slice.call(arguments)}));};});})();";
        webkit_user_content_manager_remove_all_scripts(ucm_);
        // Defined in the pages of our own host only (WebKit's patterns know no
        // port); a call from any other origin is dropped in onMessage.
        std::string pattern = ownOrigin_;
        if (auto colon = pattern.rfind(':'); colon != std::string::npos && colon > pattern.find("://"))
            pattern.resize(colon);
        pattern += "/*";
        const gchar* allow[] = {pattern.c_str(), nullptr};
        WebKitUserScript* script =
            webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, ownOrigin_.empty() ? nullptr : allow, nullptr);
        webkit_user_content_manager_add_script(ucm_, script);
        webkit_user_script_unref(script);
    }

    static void onMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
        auto* me = static_cast<GtkWebView*>(self);
        // Only our own page drives the window; the window never shows another, but
        // the check costs nothing.
        const char* shown = me->view_ ? webkit_web_view_get_uri(me->view_) : nullptr;
        if (!me->ownOrigin_.empty() && (!shown || !sameOrigin(shown, me->ownOrigin_))) return;
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        if (!jsc_value_is_string(value)) return;
        char* text = jsc_value_to_string(value);
        auto call = nlohmann::json::parse(text, nullptr, false);
        g_free(text);
        if (!call.is_object() || !call.contains("name") || !call["name"].is_string()) return;
        auto& bindings = me->bindings_;
        auto it = bindings.find(call["name"].get<std::string>());
        if (it == bindings.end()) return;
        auto args = call.contains("args") && call["args"].is_array() ? call["args"] : nlohmann::json::array();
        auto fn = it->second;  // a binding may destroy the window and with it this map
        fn(args.dump());
    }

    // When the page's process dies (a crash inside WebKit), the window would go on showing
    // its last frame and answer nothing, not even the power button: load the page again.
    // A page that keeps dying is not reloaded in a loop: a few times a minute at most.
    static void onPageProcessGone(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self) {
        if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
        auto* me = static_cast<GtkWebView*>(self);
        const gint64 now = g_get_monotonic_time();
        std::erase_if(me->reloads_, [&](gint64 t) { return now - t > 60 * G_USEC_PER_SEC; });
        if (me->reloads_.size() >= kReloadsAMinute) return;
        me->reloads_.push_back(now);
        // The address the window was opened on, not a reload of the page: the page's
        // key cookie does not outlive its process, and the one-time address gives it again.
        std::string again = me->reopen_ ? me->reopen_() : me->opened_;
        if (again.empty()) webkit_web_view_reload(view);
        else webkit_web_view_load_uri(view, again.c_str());
    }

    // alert() and confirm() in a box of our own: the program's title, Russian buttons.
    // It does not block: the page waits for its answer, the window's loop goes on.
    static gboolean onScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer self) {
        auto* me = static_cast<GtkWebView*>(self);
        const auto type = webkit_script_dialog_get_dialog_type(dialog);
        const auto kind = type == WEBKIT_SCRIPT_DIALOG_ALERT     ? ScriptDialogKind::alert
                          : type == WEBKIT_SCRIPT_DIALOG_CONFIRM ? ScriptDialogKind::confirm
                          : type == WEBKIT_SCRIPT_DIALOG_PROMPT  ? ScriptDialogKind::prompt
                                                                 : ScriptDialogKind::beforeUnload;
        const auto look = scriptDialogLook(kind);
        const bool yesNo = type == WEBKIT_SCRIPT_DIALOG_CONFIRM || type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM;
        if (look.way != ScriptDialogWay::ask || !me->window_) {
            // A prompt left unanswered returns null to the page.
            if (yesNo) webkit_script_dialog_confirm_set_confirmed(dialog, look.way == ScriptDialogWay::accept);
            return TRUE;
        }
        GtkWidget* box = gtk_message_dialog_new(GTK_WINDOW(me->window_), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                                kind == ScriptDialogKind::alert ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION,
                                                GTK_BUTTONS_NONE, "%s", webkit_script_dialog_get_message(dialog));
        gtk_window_set_title(GTK_WINDOW(box), std::string(kScriptDialogTitle).c_str());
        if (!look.cancel.empty()) gtk_dialog_add_button(GTK_DIALOG(box), std::string(look.cancel).c_str(), GTK_RESPONSE_CANCEL);
        gtk_dialog_add_button(GTK_DIALOG(box), std::string(look.accept).c_str(), GTK_RESPONSE_OK);
        gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
        // The page's answer: yes only for the accepting button; Escape, closing the box
        // or the window going away count as no.
        webkit_script_dialog_ref(dialog);
        g_object_set_data(G_OBJECT(box), "velkora-yes-no", GINT_TO_POINTER(yesNo ? 1 : 0));
        g_signal_connect(box, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer page) {
                             if (g_object_get_data(G_OBJECT(d), "velkora-yes-no"))
                                 webkit_script_dialog_confirm_set_confirmed(static_cast<WebKitScriptDialog*>(page),
                                                                            response == GTK_RESPONSE_OK);
                             gtk_widget_destroy(GTK_WIDGET(d));
                         }),
                         dialog);
        g_signal_connect(box, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer page) {
                             auto* d = static_cast<WebKitScriptDialog*>(page);
                             webkit_script_dialog_close(d);
                             webkit_script_dialog_unref(d);
                         }),
                         dialog);
        gtk_widget_show(box);
        return TRUE;
    }

    // The window keeps to our origin: a link or a new window that leads elsewhere
    // opens outside the program (web addresses only) and the window stays where it
    // is; what the web view cannot show (a download) is refused.
    static gboolean onDecide(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                             gpointer self) {
        auto* me = static_cast<GtkWebView*>(self);
        if (me->ownOrigin_.empty()) return FALSE;
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
            if (webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision)))
                return FALSE;
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        auto* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        std::string url = uri ? uri : "";
        const bool newWindow = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
        const bool followed =
            webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
        auto route = routePage(url, me->ownOrigin_, newWindow, followed);
        if (route == PageRoute::load) {
            webkit_policy_decision_use(decision);
            return TRUE;
        }
        webkit_policy_decision_ignore(decision);
        if (route == PageRoute::openOutside && me->openOutside_) me->openOutside_(url);
        return TRUE;
    }

    static gboolean onPress(GtkWidget*, GdkEventButton* e, gpointer self) {
        auto* me = static_cast<GtkWebView*>(self);
        if (e->type == GDK_BUTTON_PRESS && e->button >= 1 && e->button <= 5) {
            me->pressed_ = true;
            me->press_ = {static_cast<int>(e->button), static_cast<int>(e->x_root), static_cast<int>(e->y_root),
                          e->time};
        }
        return FALSE;
    }

    static gboolean onRelease(GtkWidget*, GdkEventButton* e, gpointer self) {
        auto* me = static_cast<GtkWebView*>(self);
        if (static_cast<int>(e->button) == me->press_.button) me->pressed_ = false;
        return FALSE;
    }

    static gboolean onFocus(GtkWidget*, GdkEvent*, gpointer self) {
        auto* me = static_cast<GtkWebView*>(self);
        if (me->view_) gtk_widget_grab_focus(GTK_WIDGET(me->view_));
        return FALSE;
    }

    static void onDestroy(GtkWidget*, gpointer self) {
        auto* me = static_cast<GtkWebView*>(self);
        me->window_ = nullptr;
        me->view_ = nullptr;
        if (gtk_main_level() > 0) gtk_main_quit();
    }

    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    WebKitUserContentManager* ucm_ = nullptr;
    std::map<std::string, std::function<void(const std::string&)>> bindings_;
    std::string ownOrigin_;
    std::function<void(const std::string&)> openOutside_;
    std::string opened_;  // the last address given to navigate()
    std::function<std::string()> reopen_;  // a fresh address for loading the page again
    bool pressed_ = false;
    PointerPress press_{};
    static constexpr std::size_t kReloadsAMinute = 3;
    std::vector<gint64> reloads_;  // when the page was last loaded again after its process died
};

}  // namespace

const std::vector<PageFontList>& pageFontLists() {
    static const std::vector<PageFontList> lists{
        {"--font", {"-apple-system", "BlinkMacSystemFont", "Segoe UI", "Roboto"}, "sans-serif"},
        {"--mono", {"ui-monospace", "SFMono-Regular", "Menlo", "Consolas", "Liberation Mono"}, "monospace"},
    };
    return lists;
}

std::string cssFontList(const std::vector<std::string_view>& families, std::string_view generic) {
    std::string out;
    for (auto f : families) {
        const bool quoted = f.find(' ') != std::string_view::npos;
        out.append(quoted ? "\"" : "").append(f).append(quoted ? "\"" : "").append(", ");
    }
    return out.append(generic);
}

std::string installedFontsSheet(const std::function<bool(std::string_view)>& installed) {
    std::string sheet = ":root {";
    for (const auto& list : pageFontLists()) {
        std::vector<std::string_view> present;
        for (auto f : list.families)
            if (installed(f)) present.push_back(f);
        sheet.append(" ").append(list.property).append(": ").append(cssFontList(present, list.generic)).append(" !important;");
    }
    return sheet + " }";
}

bool drawWithoutCompositing(const char* compositingSwitch, bool haveRenderNode) {
    if (compositingSwitch) return std::strcmp(compositingSwitch, "0") != 0;  // WebKit's own reading
    return !haveRenderNode;
}

std::expected<std::unique_ptr<WebView>, std::string> WebView::create(const WebViewOptions& options) {
    return GtkWebView::make(options);
}

GdkPixbuf* programIcon(int size) {
    auto svg = embedded::resources_icon_svg();
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("svg", nullptr);
    if (!loader) return nullptr;
    gdk_pixbuf_loader_set_size(loader, size, size);
    bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(svg.data()), svg.size(), nullptr);
    ok = gdk_pixbuf_loader_close(loader, nullptr) && ok;
    GdkPixbuf* icon = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (icon) g_object_ref(icon);
    g_object_unref(loader);
    return icon;
}

LinuxWindow* linuxWindow(WebView& view) { return dynamic_cast<LinuxWindow*>(&view); }

}  // namespace velkora
