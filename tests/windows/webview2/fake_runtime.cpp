// A stand-in for the Edge web view runtime's EmbeddedBrowserWebView.dll. Its
// objects' tables come from fixture.inc (generated from the SDK's interface
// definitions, not from the program's declarations): every slot records the
// method the definitions name for it, so a host that calls the wrong slot is
// seen calling the wrong method. The few methods a host window needs act; the
// rest only record. The record goes to the file named by VELKORA_FAKE_WEBVIEW_LOG,
// one call a line.
//
// The page is played by a child window of class VelkoraFakePage: a WM_COPYDATA
// with a UTF-16 JSON text arrives at the host as a page message, provided that a
// document-created script defined the function the message names. Other kinds of
// WM_COPYDATA (see pageProc) raise the runtime's events as the page would; what the
// host made of each is recorded with it.
#include <windows.h>
#include <objbase.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <tuple>
#include <string>
#include <utility>
#include <vector>

namespace {

struct FixtureInterface {
    const char* name;
    const char* iidText;
    GUID iid;
    bool complete;
    std::vector<const char*> methods;
};

const std::vector<FixtureInterface> kFixture = {
#include "fixture.inc"
};

const FixtureInterface& fixture(const char* name) {
    for (const auto& f : kFixture)
        if (std::string(f.name) == name) return f;
    std::abort();
}

std::size_t slotOf(const char* interfaceName, const char* method) {
    const auto& f = fixture(interfaceName);
    for (std::size_t i = 0; i < f.methods.size(); ++i)
        if (std::string(f.methods[i]) == method) return i;
    std::abort();
}

std::string utf8(const wchar_t* w) {
    if (!w) return "(null)";
    int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    std::string s(n > 0 ? n - 1 : 0, '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
    return s;
}

DWORD g_thread = 0;  // the thread that created the environment: every call must come from it

void record(const std::string& line) {
    wchar_t path[MAX_PATH];
    if (!GetEnvironmentVariableW(L"VELKORA_FAKE_WEBVIEW_LOG", path, MAX_PATH)) return;
    std::string text = (g_thread && GetCurrentThreadId() != g_thread ? "WRONG THREAD " : "") + line + "\n";
    HANDLE f = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return;
    DWORD n = 0;
    WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
    CloseHandle(f);
}

// Runs work on a later turn of the calling thread's loop, as the runtime answers.
constexpr UINT kLater = WM_APP + 40;
HWND g_later = nullptr;
LRESULT CALLBACK laterProc(HWND h, UINT m, WPARAM w, LPARAM l) {
    if (m == kLater) {
        auto* work = reinterpret_cast<std::function<void()>*>(l);
        (*work)();
        delete work;
        return 0;
    }
    return DefWindowProcW(h, m, w, l);
}
void later(std::function<void()> work) {
    if (!g_later) {
        WNDCLASSW wc{};
        wc.lpfnWndProc = laterProc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"VelkoraFakeRuntimeLater";
        RegisterClassW(&wc);
        g_later = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
    }
    PostMessageW(g_later, kLater, 0, reinterpret_cast<LPARAM>(new std::function<void()>(std::move(work))));
}

// Calls a method of a host object by the slot the definitions give it.
template <class... Args>
HRESULT callHost(void* object, std::size_t slot, Args... args) {
    auto* table = *reinterpret_cast<void***>(object);
    auto fn = reinterpret_cast<HRESULT(STDMETHODCALLTYPE*)(void*, Args...)>(table[slot]);
    return fn(object, args...);
}
// The host's handler, asked for by the fixture's IID, as a runtime does.
void* queryHost(IUnknown* handler, const char* interfaceName) {
    if (!handler) return nullptr;
    void* typed = nullptr;
    const auto& f = fixture(interfaceName);
    HRESULT hr = callHost(handler, slotOf(interfaceName, "QueryInterface"), &f.iid, &typed);
    if (FAILED(hr) || !typed) {
        record(std::string("HOST HANDLER REFUSED ") + interfaceName);
        return nullptr;
    }
    return typed;
}
void releaseHost(void* object, const char* interfaceName) {
    if (object) callHost(object, slotOf(interfaceName, "Release"));
}

struct FakeObject;
using Slot = HRESULT(STDMETHODCALLTYPE*)(FakeObject*, std::uintptr_t, std::uintptr_t, std::uintptr_t);
constexpr std::size_t kSlots = 96;

// Every object starts with its table, as COM requires; each table entry knows
// only its index, and the object's interface turns the index into a name.
struct FakeObject {
    const Slot* table;
    const FixtureInterface* iface;
    const std::vector<const FixtureInterface*>* bases = nullptr;  // also answered to, as COM's inheritance does
    LONG refs = 1;
    std::function<HRESULT(const std::string& method, std::uintptr_t, std::uintptr_t, std::uintptr_t)> act;

    HRESULT call(std::size_t slot, std::uintptr_t a, std::uintptr_t b, std::uintptr_t c) {
        if (slot >= iface->methods.size()) {
            record(std::string(iface->name) + ".<slot " + std::to_string(slot) + ", past the definitions>");
            return E_NOTIMPL;
        }
        std::string method = iface->methods[slot];
        if (method == "QueryInterface") {
            auto* riid = reinterpret_cast<const GUID*>(a);
            auto** out = reinterpret_cast<void**>(b);
            if (!out) return E_POINTER;
            bool known = IsEqualGUID(*riid, iface->iid) || IsEqualGUID(*riid, IID_IUnknown);
            if (bases)
                for (const auto* b : *bases) known = known || IsEqualGUID(*riid, b->iid);
            if (known) {
                *out = this;
                ++refs;
                return S_OK;
            }
            *out = nullptr;
            return E_NOINTERFACE;
        }
        if (method == "AddRef") return static_cast<HRESULT>(++refs);
        if (method == "Release") return static_cast<HRESULT>(--refs);  // kept alive: the record outlives the host
        return act ? act(method, a, b, c) : (record(std::string(iface->name) + "." + method), S_OK);
    }
};

template <std::size_t I>
HRESULT STDMETHODCALLTYPE thunk(FakeObject* self, std::uintptr_t a, std::uintptr_t b, std::uintptr_t c) {
    return self->call(I, a, b, c);
}
template <std::size_t... I>
constexpr std::array<Slot, kSlots> makeTable(std::index_sequence<I...>) {
    return {&thunk<I>...};
}
const std::array<Slot, kSlots> kTable = makeTable(std::make_index_sequence<kSlots>{});

FakeObject* makeObject(const char* interfaceName) {
    auto* o = new FakeObject;
    o->table = kTable.data();
    o->iface = &fixture(interfaceName);
    return o;
}

wchar_t* taskString(const std::wstring& s) {
    auto* out = static_cast<wchar_t*>(CoTaskMemAlloc((s.size() + 1) * sizeof(wchar_t)));
    std::copy(s.c_str(), s.c_str() + s.size() + 1, out);
    return out;
}

// The runtime's state for the one web view a host window makes.
struct Runtime {
    FakeObject* environment = nullptr;
    FakeObject* controller = nullptr;
    FakeObject* webView = nullptr;
    FakeObject* settings = nullptr;
    HWND page = nullptr;
    void* messageHandler = nullptr;
    void* navigationHandler = nullptr;
    void* frameNavigationHandler = nullptr;
    void* newWindowHandler = nullptr;
    void* downloadHandler = nullptr;
    void* dialogHandler = nullptr;
    std::vector<std::wstring> scripts;
    std::wstring source;
    BOOL visible = TRUE;
} g;

std::string boolText(std::uintptr_t v) { return std::to_string(static_cast<BOOL>(v)); }

void deliverPageMessage(const std::wstring& json) {
    if (g.source.empty()) {
        record("page message before any navigation, dropped");
        return;
    }
    // The page can only call a function that a document-created script defined.
    bool defined = false;
    auto nameAt = json.find(L"\"name\":\"");
    if (nameAt != std::wstring::npos) {
        auto start = nameAt + 8;
        std::wstring name = L"\"" + json.substr(start, json.find(L'"', start) - start) + L"\"";
        for (const auto& s : g.scripts) defined = defined || s.find(name) != std::wstring::npos;
    }
    record("page posts " + utf8(json.c_str()) + (defined ? "" : " (no such page function: not sent)"));
    if (!defined || !g.messageHandler) return;
    FakeObject* args = makeObject("ICoreWebView2WebMessageReceivedEventArgs");
    args->act = [json](const std::string& method, std::uintptr_t a, std::uintptr_t, std::uintptr_t) -> HRESULT {
        record("ICoreWebView2WebMessageReceivedEventArgs." + method);
        auto** out = reinterpret_cast<wchar_t**>(a);
        if (method == "get_WebMessageAsJson") return out ? (*out = taskString(json), S_OK) : E_POINTER;
        if (method == "get_Source") return out ? (*out = taskString(g.source), S_OK) : E_POINTER;
        return E_INVALIDARG;  // TryGetWebMessageAsString: the value is not a string
    };
    callHost(g.messageHandler, slotOf("ICoreWebView2WebMessageReceivedEventHandler", "Invoke"), g.webView, args);
}

// Event arguments whose settable flags are kept: `flags` maps a put_ method to the
// value the host gave it; `uri` and `user` answer the getters.
FakeObject* eventArgs(const char* interfaceName, const std::wstring& uri, BOOL user,
                      std::shared_ptr<std::vector<std::pair<std::string, BOOL>>> flags) {
    FakeObject* args = makeObject(interfaceName);
    std::string prefix = std::string(interfaceName) + ".";
    args->act = [prefix, uri, user, flags](const std::string& method, std::uintptr_t a, std::uintptr_t,
                                           std::uintptr_t) -> HRESULT {
        if (method.rfind("put_", 0) == 0) {
            record(prefix + method + "(" + boolText(a) + ")");
            flags->emplace_back(method, static_cast<BOOL>(a));
            return S_OK;
        }
        record(prefix + method);
        if (method == "get_Uri") return a ? (*reinterpret_cast<wchar_t**>(a) = taskString(uri), S_OK) : E_POINTER;
        if (method == "get_IsUserInitiated") return a ? (*reinterpret_cast<BOOL*>(a) = user, S_OK) : E_POINTER;
        return E_NOTIMPL;
    };
    return args;
}

bool setTo(const std::vector<std::pair<std::string, BOOL>>& flags, const char* method) {
    BOOL last = FALSE;
    for (const auto& [m, v] : flags)
        if (m == method) last = v;
    return last != FALSE;
}

// A navigation of the page: the host's handler may cancel it; otherwise the page
// now shows `uri`.
void startNavigation(const std::wstring& uri, BOOL user) {
    if (!g.navigationHandler) {
        g.source = uri;
        return;
    }
    auto flags = std::make_shared<std::vector<std::pair<std::string, BOOL>>>();
    FakeObject* args = eventArgs("ICoreWebView2NavigationStartingEventArgs", uri, user, flags);
    callHost(g.navigationHandler, slotOf("ICoreWebView2NavigationStartingEventHandler", "Invoke"), g.webView, args);
    bool cancelled = setTo(*flags, "put_Cancel");
    record("NavigationStarting " + utf8(uri.c_str()) + (user ? " (user)" : " (script)") +
           (cancelled ? ": cancelled" : ": goes ahead"));
    if (!cancelled) g.source = uri;
}

// The page calls alert (kind 0), confirm (1), prompt (2) or leaves with a beforeunload
// handler (3). Without the host's handler the runtime's own box would show: recorded so.
// The page's answer is recorded once it is given: when the handler returns, or, if it
// took a deferral, when the deferral is completed.
void openScriptDialog(int kind, const std::wstring& message) {
    static const char* kKinds[] = {"alert", "confirm", "prompt", "beforeunload"};
    std::string what = std::string("ScriptDialogOpening ") + kKinds[kind & 3] + " " + utf8(message.c_str());
    if (!g.dialogHandler) {
        record(what + ": the runtime's own box");
        return;
    }
    struct Answer {
        bool accepted = false, deferred = false, answered = false;
    };
    auto answer = std::make_shared<Answer>();
    auto say = [answer, what] {
        if (answer->answered) return;
        answer->answered = true;
        record(what + ": the page gets " + (answer->accepted ? "yes" : "no"));
    };
    FakeObject* args = makeObject("ICoreWebView2ScriptDialogOpeningEventArgs");
    args->act = [kind, message, answer, say](const std::string& method, std::uintptr_t a, std::uintptr_t,
                                             std::uintptr_t) -> HRESULT {
        record("ICoreWebView2ScriptDialogOpeningEventArgs." + method);
        if (method == "get_Kind") return a ? (*reinterpret_cast<int*>(a) = kind, S_OK) : E_POINTER;
        if (method == "get_Message") return a ? (*reinterpret_cast<wchar_t**>(a) = taskString(message), S_OK) : E_POINTER;
        if (method == "get_Uri") return a ? (*reinterpret_cast<wchar_t**>(a) = taskString(g.source), S_OK) : E_POINTER;
        if (method == "Accept") {
            if (answer->answered) record("Accept after the answer was given");
            answer->accepted = true;
            return S_OK;
        }
        if (method == "GetDeferral") {
            if (!a) return E_POINTER;
            answer->deferred = true;
            FakeObject* deferral = makeObject("ICoreWebView2Deferral");
            deferral->act = [say](const std::string& m, std::uintptr_t, std::uintptr_t, std::uintptr_t) -> HRESULT {
                record("ICoreWebView2Deferral." + m);
                if (m == "Complete") say();
                return S_OK;
            };
            *reinterpret_cast<FakeObject**>(a) = deferral;
            return S_OK;
        }
        return E_NOTIMPL;
    };
    callHost(g.dialogHandler, slotOf("ICoreWebView2ScriptDialogOpeningEventHandler", "Invoke"), g.webView, args);
    if (!answer->deferred) say();
}

LRESULT CALLBACK pageProc(HWND h, UINT m, WPARAM w, LPARAM l) {
    if (m == WM_COPYDATA) {
        auto* data = reinterpret_cast<COPYDATASTRUCT*>(l);
        std::wstring text(static_cast<const wchar_t*>(data->lpData), data->cbData / sizeof(wchar_t));
        switch (data->dwData) {
        case 0:  // a message from the page shown now
            deliverPageMessage(text);
            break;
        case 1:  // the user follows a link
        case 2:  // a script moves the page
            startNavigation(text, data->dwData == 1);
            break;
        case 6: {  // a frame inside the page goes to an address (by its script: not the user's)
            auto flags = std::make_shared<std::vector<std::pair<std::string, BOOL>>>();
            FakeObject* args = eventArgs("ICoreWebView2NavigationStartingEventArgs", text, FALSE, flags);
            if (g.frameNavigationHandler)
                callHost(g.frameNavigationHandler, slotOf("ICoreWebView2NavigationStartingEventHandler", "Invoke"),
                         g.webView, args);
            record("FrameNavigationStarting " + utf8(text.c_str()) +
                   (setTo(*flags, "put_Cancel") ? ": cancelled" : ": goes ahead"));
            break;
        }
        case 3: {  // the page asks for a new window
            auto flags = std::make_shared<std::vector<std::pair<std::string, BOOL>>>();
            FakeObject* args = eventArgs("ICoreWebView2NewWindowRequestedEventArgs", text, TRUE, flags);
            if (g.newWindowHandler)
                callHost(g.newWindowHandler, slotOf("ICoreWebView2NewWindowRequestedEventHandler", "Invoke"),
                         g.webView, args);
            record("NewWindowRequested " + utf8(text.c_str()) +
                   (setTo(*flags, "put_Handled") ? ": handled" : ": not handled, a popup opens"));
            break;
        }
        case 4: {  // a link leads to a download
            auto flags = std::make_shared<std::vector<std::pair<std::string, BOOL>>>();
            FakeObject* args = eventArgs("ICoreWebView2DownloadStartingEventArgs", text, TRUE, flags);
            if (g.downloadHandler)
                callHost(g.downloadHandler, slotOf("ICoreWebView2DownloadStartingEventHandler", "Invoke"), g.webView,
                         args);
            record("DownloadStarting " + utf8(text.c_str()) +
                   (setTo(*flags, "put_Cancel") ? ": cancelled" : ": saved"));
            break;
        }
        case 7:  // a script dialog: "kind digit\nmessage"
            openScriptDialog(text.empty() ? 0 : text[0] - L'0', text.size() > 2 ? text.substr(2) : std::wstring());
            break;
        case 5: {  // a message from a document of another address: "source\njson"
            auto cut = text.find(L'\n');
            std::wstring shown = std::exchange(g.source, text.substr(0, cut));
            deliverPageMessage(text.substr(cut + 1));
            g.source = shown;
            break;
        }
        default:
            return FALSE;
        }
        return TRUE;
    }
    return DefWindowProcW(h, m, w, l);
}

void makeWebView() {
    g.settings = makeObject("ICoreWebView2Settings");
    g.settings->act = [](const std::string& method, std::uintptr_t a, std::uintptr_t, std::uintptr_t) -> HRESULT {
        if (method.rfind("put_", 0) == 0) {
            record("ICoreWebView2Settings." + method + "(" + boolText(a) + ")");
            return S_OK;
        }
        record("ICoreWebView2Settings." + method);
        if (auto* out = reinterpret_cast<BOOL*>(a)) *out = TRUE;  // every setting starts on
        return S_OK;
    };

    // One object for the page and its later interfaces, as the runtime's is: the
    // latest one's table starts with every earlier one's slots.
    g.webView = makeObject("ICoreWebView2_4");
    static const std::vector<const FixtureInterface*> earlier = {
        &fixture("ICoreWebView2"), &fixture("ICoreWebView2_2"), &fixture("ICoreWebView2_3")};
    g.webView->bases = &earlier;
    g.webView->act = [](const std::string& method, std::uintptr_t a, std::uintptr_t b, std::uintptr_t) -> HRESULT {
        const std::string name = "ICoreWebView2." + method;
        if (method == "get_Settings") {
            record(name);
            *reinterpret_cast<FakeObject**>(a) = g.settings;
            ++g.settings->refs;
            return S_OK;
        }
        if (method == "Navigate") {
            std::wstring uri = reinterpret_cast<const wchar_t*>(a);
            record(name + "(" + utf8(uri.c_str()) + ")");
            // The host's own navigations count as the user's.
            startNavigation(uri, TRUE);
            return S_OK;
        }
        if (method == "AddScriptToExecuteOnDocumentCreated") {
            std::wstring script = reinterpret_cast<const wchar_t*>(a);
            g.scripts.push_back(script);
            record(name + "(" + utf8(script.c_str()) + ")");
            void* handler = queryHost(reinterpret_cast<IUnknown*>(b),
                                      "ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler");
            if (!handler) return E_NOINTERFACE;
            std::size_t n = g.scripts.size();
            later([handler, n] {
                record("ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler.Invoke(script " +
                       std::to_string(n) + ")");
                std::wstring id = std::to_wstring(n);
                callHost(handler,
                         slotOf("ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler", "Invoke"), S_OK,
                         id.c_str());
                releaseHost(handler, "ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler");
            });
            return S_OK;
        }
        for (auto [event, handlerName, slot] :
             {std::tuple{"add_NavigationStarting", "ICoreWebView2NavigationStartingEventHandler", &g.navigationHandler},
              std::tuple{"add_FrameNavigationStarting", "ICoreWebView2NavigationStartingEventHandler",
                         &g.frameNavigationHandler},
              std::tuple{"add_NewWindowRequested", "ICoreWebView2NewWindowRequestedEventHandler", &g.newWindowHandler},
              std::tuple{"add_DownloadStarting", "ICoreWebView2DownloadStartingEventHandler", &g.downloadHandler},
              std::tuple{"add_ScriptDialogOpening", "ICoreWebView2ScriptDialogOpeningEventHandler", &g.dialogHandler}}) {
            if (method != event) continue;
            record(name);
            *slot = queryHost(reinterpret_cast<IUnknown*>(a), handlerName);
            if (auto* token = reinterpret_cast<std::int64_t*>(b)) *token = 1;
            return *slot ? S_OK : E_NOINTERFACE;
        }
        if (method == "add_WebMessageReceived") {
            record(name);
            g.messageHandler = queryHost(reinterpret_cast<IUnknown*>(a), "ICoreWebView2WebMessageReceivedEventHandler");
            if (auto* token = reinterpret_cast<std::int64_t*>(b)) *token = 1;
            return g.messageHandler ? S_OK : E_NOINTERFACE;
        }
        record(name);
        return S_OK;
    };

    g.controller = makeObject("ICoreWebView2Controller");
    g.controller->act = [](const std::string& method, std::uintptr_t a, std::uintptr_t, std::uintptr_t) -> HRESULT {
        const std::string name = "ICoreWebView2Controller." + method;
        if (method == "get_CoreWebView2") {
            record(name);
            *reinterpret_cast<FakeObject**>(a) = g.webView;
            ++g.webView->refs;
            return S_OK;
        }
        if (method == "put_IsVisible") {
            g.visible = static_cast<BOOL>(a);
            if (g.page) ShowWindow(g.page, g.visible ? SW_SHOWNA : SW_HIDE);
            record(name + "(" + boolText(a) + ")");
            return S_OK;
        }
        if (method == "get_IsVisible") {
            record(name);
            *reinterpret_cast<BOOL*>(a) = g.visible;
            return S_OK;
        }
        if (method == "put_Bounds") {
            // A RECT passed by value travels as a pointer to a copy.
            auto* r = reinterpret_cast<const RECT*>(a);
            if (g.page) MoveWindow(g.page, r->left, r->top, r->right - r->left, r->bottom - r->top, TRUE);
            record(name + "(" + std::to_string(r->left) + "," + std::to_string(r->top) + "," +
                   std::to_string(r->right) + "," + std::to_string(r->bottom) + ")");
            return S_OK;
        }
        if (method == "MoveFocus") {
            if (g.page) SetFocus(g.page);
            record(name + "(" + std::to_string(static_cast<int>(a)) + ")");
            return S_OK;
        }
        if (method == "Close") {
            record(name);
            if (g.page) DestroyWindow(g.page);
            g.page = nullptr;
            releaseHost(std::exchange(g.messageHandler, nullptr), "ICoreWebView2WebMessageReceivedEventHandler");
            releaseHost(std::exchange(g.navigationHandler, nullptr), "ICoreWebView2NavigationStartingEventHandler");
            releaseHost(std::exchange(g.frameNavigationHandler, nullptr),
                        "ICoreWebView2NavigationStartingEventHandler");
            releaseHost(std::exchange(g.newWindowHandler, nullptr), "ICoreWebView2NewWindowRequestedEventHandler");
            releaseHost(std::exchange(g.downloadHandler, nullptr), "ICoreWebView2DownloadStartingEventHandler");
            return S_OK;
        }
        record(name);
        return S_OK;
    };

    g.environment = makeObject("ICoreWebView2Environment");
    g.environment->act = [](const std::string& method, std::uintptr_t a, std::uintptr_t b, std::uintptr_t) -> HRESULT {
        const std::string name = "ICoreWebView2Environment." + method;
        record(name);
        if (method != "CreateCoreWebView2Controller") return S_OK;
        HWND parent = reinterpret_cast<HWND>(a);
        void* handler = queryHost(reinterpret_cast<IUnknown*>(b), "ICoreWebView2CreateCoreWebView2ControllerCompletedHandler");
        if (!handler) return E_NOINTERFACE;
        later([parent, handler] {
            WNDCLASSW wc{};
            wc.lpfnWndProc = pageProc;
            wc.hInstance = GetModuleHandleW(nullptr);
            wc.lpszClassName = L"VelkoraFakePage";
            RegisterClassW(&wc);
            g.page = CreateWindowExW(0, wc.lpszClassName, L"page", WS_CHILD | WS_VISIBLE, 0, 0, 0, 0, parent, nullptr,
                                     wc.hInstance, nullptr);
            record("ICoreWebView2CreateCoreWebView2ControllerCompletedHandler.Invoke");
            callHost(handler, slotOf("ICoreWebView2CreateCoreWebView2ControllerCompletedHandler", "Invoke"), S_OK,
                     g.controller);
            releaseHost(handler, "ICoreWebView2CreateCoreWebView2ControllerCompletedHandler");
        });
        return S_OK;
    };
}

}  // namespace

// The installed runtime's entry point, as the SDK's loader and loader-free hosts call it.
extern "C" __declspec(dllexport) HRESULT STDMETHODCALLTYPE CreateWebViewEnvironmentWithOptionsInternal(
    bool checkRunningInstance, int runtimeType, const wchar_t* userDataFolder, IUnknown* options, IUnknown* handler) {
    g_thread = GetCurrentThreadId();
    record("CreateWebViewEnvironmentWithOptionsInternal(" + std::to_string(checkRunningInstance) + ", " +
           std::to_string(runtimeType) + ", " + utf8(userDataFolder) + ", " + (options ? "options" : "no options") +
           ")");
    // The real runtime refuses a thread without a single-threaded apartment.
    APTTYPE type;
    APTTYPEQUALIFIER qualifier;
    if (FAILED(CoGetApartmentType(&type, &qualifier)) || (type != APTTYPE_MAINSTA && type != APTTYPE_STA)) {
        record("no single-threaded apartment on the calling thread");
        return CO_E_NOTINITIALIZED;
    }
    void* typed = queryHost(handler, "ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler");
    if (!typed) return E_NOINTERFACE;
    makeWebView();
    later([typed] {
        record("ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler.Invoke");
        callHost(typed, slotOf("ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler", "Invoke"), S_OK,
                 g.environment);
        releaseHost(typed, "ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler");
    });
    return S_OK;
}

extern "C" __declspec(dllexport) HRESULT STDMETHODCALLTYPE DllCanUnloadNow() { return S_FALSE; }
