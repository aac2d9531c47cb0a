// Trials for the window benchmark, preloaded into the unchanged program
// (LD_PRELOAD): WebKit settings the program could set on its web view, and the page
// with some of its motion switched off, without a line of the product changed.
//   VELKORA_TRIAL_SETTINGS  "name=value;…" WebKitSettings properties, set when the
//                           program first loads its page, over the program's own values
//                           (booleans as true/false, enums by nick, numbers as digits)
//   VELKORA_TRIAL_CSS       a user style sheet added to the page
//   VELKORA_TRIAL_JS        a user script run at the end of every load, after the page's own
//   VELKORA_TRIAL_JS_START  a user script run at the start of every load, before the page's own
// Each value the trial sets is printed on stderr beside the one it replaced, so the
// table can say what the program's default was.
#include <dlfcn.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

namespace {

template <typename F>
F real(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

std::string valueText(GObject* o, const char* name) {
    GValue v = G_VALUE_INIT;
    g_object_get_property(o, name, &v);
    GValue s = G_VALUE_INIT;
    g_value_init(&s, G_TYPE_STRING);
    std::string out = g_value_transform(&v, &s) && g_value_get_string(&s) ? g_value_get_string(&s) : "?";
    if (G_VALUE_HOLDS_ENUM(&v)) {
        GEnumValue* e = g_enum_get_value(G_ENUM_CLASS(g_type_class_peek(G_VALUE_TYPE(&v))), g_value_get_enum(&v));
        if (e) out = e->value_nick;
    }
    g_value_unset(&s);
    g_value_unset(&v);
    return out;
}

bool setOne(GObject* o, const std::string& name, const std::string& text) {
    GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(o), name.c_str());
    if (!spec) return false;
    GValue v = G_VALUE_INIT;
    g_value_init(&v, spec->value_type);
    if (G_IS_PARAM_SPEC_BOOLEAN(spec)) {
        g_value_set_boolean(&v, text == "true" || text == "1");
    } else if (G_IS_PARAM_SPEC_ENUM(spec)) {
        GEnumValue* e = g_enum_get_value_by_nick(G_PARAM_SPEC_ENUM(spec)->enum_class, text.c_str());
        if (!e) return false;
        g_value_set_enum(&v, e->value);
    } else if (G_IS_PARAM_SPEC_UINT(spec)) {
        g_value_set_uint(&v, static_cast<guint>(std::strtoul(text.c_str(), nullptr, 10)));
    } else if (G_IS_PARAM_SPEC_INT(spec)) {
        g_value_set_int(&v, std::atoi(text.c_str()));
    } else {
        g_value_unset(&v);
        return false;
    }
    std::string was = valueText(o, name.c_str());
    g_object_set_property(o, name.c_str(), &v);
    g_value_unset(&v);
    std::fprintf(stderr, "trial: %s %s -> %s\n", name.c_str(), was.c_str(), valueText(o, name.c_str()).c_str());
    return true;
}

void applySettings(WebKitSettings* settings) {
    const char* list = std::getenv("VELKORA_TRIAL_SETTINGS");
    std::stringstream in(list ? list : "");
    for (std::string item; std::getline(in, item, ';');) {
        auto eq = item.find('=');
        if (item.empty()) continue;
        if (eq == std::string::npos || !setOne(G_OBJECT(settings), item.substr(0, eq), item.substr(eq + 1))) {
            std::fprintf(stderr, "trial: cannot set \"%s\"\n", item.c_str());
            std::exit(3);
        }
    }
    for (const char* name : {"hardware-acceleration-policy", "enable-2d-canvas-acceleration", "enable-webgl"})
        std::fprintf(stderr, "trial: now %s = %s\n", name, valueText(G_OBJECT(settings), name).c_str());
}

using AddScript = void (*)(WebKitUserContentManager*, WebKitUserScript*);

void addTrialPage(WebKitUserContentManager* ucm) {
    if (const char* css = std::getenv("VELKORA_TRIAL_CSS"); css && *css) {
        WebKitUserStyleSheet* sheet = webkit_user_style_sheet_new(css, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                                  WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
        webkit_user_content_manager_add_style_sheet(ucm, sheet);
        webkit_user_style_sheet_unref(sheet);
    }
}

}  // namespace

extern "C" {

// The program has set up its view by the time it loads the page: the trial's values
// go in then, over the program's own.
void webkit_web_view_load_uri(WebKitWebView* view, const gchar* uri) {
    static auto next = real<void (*)(WebKitWebView*, const gchar*)>("webkit_web_view_load_uri");
    static bool done = false;
    if (!done) {
        done = true;
        applySettings(webkit_web_view_get_settings(view));
        addTrialPage(webkit_web_view_get_user_content_manager(view));
    }
    next(view, uri);
}

// The program replaces all its scripts whenever it binds a name: the trial's script
// goes in again behind each of them.
void webkit_user_content_manager_add_script(WebKitUserContentManager* ucm, WebKitUserScript* script) {
    static auto next = real<AddScript>("webkit_user_content_manager_add_script");
    next(ucm, script);
    auto add = [&](const char* variable, WebKitUserScriptInjectionTime when) {
        const char* js = std::getenv(variable);
        if (!js || !*js) return;
        WebKitUserScript* trial = webkit_user_script_new(js, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, when, nullptr, nullptr);
        next(ucm, trial);
        webkit_user_script_unref(trial);
    };
    add("VELKORA_TRIAL_JS_START", WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START);
    add("VELKORA_TRIAL_JS", WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END);
}

}  // extern "C"
