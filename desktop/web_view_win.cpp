// The host window on Windows: a top-level window with the Edge web view runtime's
// controller covering its client area. Everything here runs on the window thread;
// the runtime's objects are single-threaded and are created and used only there.
#include <objbase.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <utility>

#include "desktop/script_dialog.hpp"
#include "desktop/web_view.hpp"
#include "desktop/webview2_abi_win.hpp"
#include "desktop/webview2_runtime_win.hpp"
#include "platform/win32.hpp"

namespace velkora {
namespace {

using namespace wv2;

constexpr const wchar_t* kWindowClass = L"VelkoraWindow";
// Work handed to the window thread: lParam owns a heap std::function<void()>.
constexpr UINT kDispatchMessage = WM_APP + 1;

// The stable channel of the runtime, as its updater registers it.
constexpr const wchar_t* kRuntimeClientState =
    L"SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
// Older runtimes take other arguments at the internal entry point.
constexpr long kOldestRuntimeBuild = 1150;

#if defined(__aarch64__)
constexpr const wchar_t* kRuntimeArch = L"arm64";
#elif defined(__x86_64__)
constexpr const wchar_t* kRuntimeArch = L"x64";
#else
constexpr const wchar_t* kRuntimeArch = L"x86";
#endif

// A completion or event handler for the runtime: a COM object around a function.
template <class Interface, const GUID& Iid, class... Args>
class Handler final : public Interface {
public:
    explicit Handler(std::function<HRESULT(Args...)> fn) : fn_(std::move(fn)) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (!out) return E_POINTER;
        if (IsEqualGUID(riid, Iid) || IsEqualGUID(riid, IID_IUnknown)) {
            *out = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }
    HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return fn_(args...); }

private:
    std::atomic<ULONG> refs_{1};
    std::function<HRESULT(Args...)> fn_;
};

using EnvironmentHandler =
    Handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, IID_EnvironmentCompletedHandler, HRESULT,
            ICoreWebView2Environment*>;
using ControllerHandler = Handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                                  IID_ControllerCompletedHandler, HRESULT, ICoreWebView2Controller*>;
using ScriptHandler = Handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                              IID_AddScriptCompletedHandler, HRESULT, LPCWSTR>;
using MessageHandler = Handler<ICoreWebView2WebMessageReceivedEventHandler, IID_WebMessageReceivedHandler,
                               ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs*>;
using NavigationHandler = Handler<ICoreWebView2NavigationStartingEventHandler, IID_NavigationStartingHandler,
                                  ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs*>;
using NewWindowHandler = Handler<ICoreWebView2NewWindowRequestedEventHandler, IID_NewWindowRequestedHandler,
                                 ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs*>;
using ScriptDialogHandler = Handler<ICoreWebView2ScriptDialogOpeningEventHandler, IID_ScriptDialogOpeningHandler,
                                    ICoreWebView2*, ICoreWebView2ScriptDialogOpeningEventArgs*>;
using DownloadHandler = Handler<ICoreWebView2DownloadStartingEventHandler, IID_DownloadStartingHandler,
                                ICoreWebView2*, ICoreWebView2DownloadStartingEventArgs*>;

// Owns one reference to a COM object.
template <class T>
class Ref {
public:
    Ref() = default;
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            reset();
            p_ = std::exchange(other.p_, nullptr);
        }
        return *this;
    }
    ~Ref() { reset(); }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    T** put() {
        reset();
        return &p_;
    }
    void adopt(T* p) {  // takes a new reference to p
        if (p) p->AddRef();
        reset();
        p_ = p;
    }
    void reset() {
        if (p_) std::exchange(p_, nullptr)->Release();
    }

private:
    T* p_ = nullptr;
};

std::filesystem::path programFolder() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return {};
        if (n < path.size()) {
            path.resize(n);
            return std::filesystem::path(path).parent_path();
        }
        path.resize(path.size() * 2);
    }
}

// The third number of a version folder name like "120.0.2210.91", or -1.
long buildOf(const std::wstring& version) {
    std::size_t first = version.find(L'.');
    if (first == std::wstring::npos) return -1;
    std::size_t second = version.find(L'.', first + 1);
    if (second == std::wstring::npos) return -1;
    const wchar_t* start = version.c_str() + second + 1;
    wchar_t* end = nullptr;
    long build = std::wcstol(start, &end, 10);
    return end == start ? -1 : build;
}

// Keeps the window thread's messages flowing until done() holds; false when the
// window went away first (the user closed it while the runtime was starting).
template <class F>
bool pumpUntil(HWND window, F done) {
    MSG msg;
    while (!done()) {
        if (!IsWindow(window)) return false;
        BOOL got = GetMessageW(&msg, nullptr, 0, 0);
        if (got == 0) {
            PostQuitMessage(static_cast<int>(msg.wParam));
            return false;
        }
        if (got == -1) return false;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return true;
}

// A string the runtime hands out, as UTF-8; empty when there is none.
template <class Getter>
std::string takeString(Getter get) {
    LPWSTR raw = nullptr;
    if (FAILED(get(&raw)) || !raw) return {};
    std::string text = platform::toUtf8(raw);
    CoTaskMemFree(raw);
    return text;
}

// Registers a handler made from fn (the registration holds its own reference).
template <class H, class Fn, class Add>
HRESULT addHandler(Fn fn, Add add) {
    auto* handler = new H(std::move(fn));
    EventRegistrationToken token{};
    HRESULT added = add(handler, &token);
    handler->Release();
    return added;
}

std::string hresultText(const char* what, HRESULT hr) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
    return std::string(what) + " " + code;
}

// A runtime's asynchronous answer. Shared with the handler: a runtime may answer
// after we stopped waiting.
template <class T>
struct Answer {
    HRESULT result = E_PENDING;
    Ref<T> value;
    HRESULT take(HRESULT hr, T* answered) {
        result = SUCCEEDED(hr) && !answered ? E_POINTER : hr;
        if (SUCCEEDED(hr)) value.adopt(answered);
        return S_OK;
    }
};

// Waits on the window's messages for the answer to a call that `started` it, then lets
// go of the handler; the value, or why there is none.
template <class T>
std::expected<Ref<T>, std::string> awaitAnswer(HWND window, HRESULT started, IUnknown* handler,
                                               const std::shared_ptr<Answer<T>>& answer, const char* startFailure,
                                               const char* answerFailure) {
    bool answered = SUCCEEDED(started) && pumpUntil(window, [&] { return answer->result != E_PENDING; });
    handler->Release();
    if (FAILED(started)) return std::unexpected(hresultText(startFailure, started));
    if (!answered) return std::unexpected(std::string("window closed while the web view started"));
    if (FAILED(answer->result)) return std::unexpected(hresultText(answerFailure, answer->result));
    return std::move(answer->value);
}

class WinWebView final : public WebView {
public:
    ~WinWebView() override {
        closeController();
        if (window_ && IsWindow(window_)) DestroyWindow(window_);
        if (comReady_) CoUninitialize();
    }

    std::expected<void, std::string> start(const WebViewOptions& options);

    void* nativeHandle() override { return window_; }
    void setMinSize(int width, int height) override {
        minWidth_ = width;
        minHeight_ = height;
    }
    bool bind(const std::string& name, std::function<void(const std::string& argsJson)> fn) override;
    void dispatch(std::function<void()> fn) override {
        auto* work = new std::function<void()>(std::move(fn));
        if (!PostMessageW(window_, kDispatchMessage, 0, reinterpret_cast<LPARAM>(work))) delete work;
    }
    void navigate(const std::string& url) override;
    std::string address() override {
        if (!webView_) return {};
        return takeString([this](LPWSTR* out) { return webView_->get_Source(out); });
    }
    void run() override {
        running_ = true;
        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        running_ = false;
    }
    void destroy() override {
        if (window_ && IsWindow(window_)) PostMessageW(window_, WM_CLOSE, 0, 0);
    }

private:
    static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT handle(UINT message, WPARAM wParam, LPARAM lParam);
    std::expected<void, std::string> createEnvironment(const std::filesystem::path& userData);
    std::expected<void, std::string> createController(const WebViewOptions& options);
    void onPageMessage(ICoreWebView2WebMessageReceivedEventArgs* args);
    std::expected<void, std::string> keepToOwnOrigin();
    void onNavigationStarting(ICoreWebView2NavigationStartingEventArgs* args);
    void onNewWindowRequested(ICoreWebView2NewWindowRequestedEventArgs* args);
    void onScriptDialog(ICoreWebView2ScriptDialogOpeningEventArgs* args);
    void fitToWindow();
    void syncVisibility();
    void closeController();

    HWND window_ = nullptr;
    bool comReady_ = false;
    bool running_ = false;
    int minWidth_ = 0;
    int minHeight_ = 0;
    Ref<ICoreWebView2Environment> environment_;
    Ref<ICoreWebView2Controller> controller_;
    Ref<ICoreWebView2> webView_;
    bool controllerVisible_ = false;
    std::map<std::string, std::function<void(const std::string&)>> bindings_;
    std::string ownOrigin_;  // the only origin shown and whose page messages are acted on; empty: any
    std::function<void(const std::string&)> openOutside_;
    int scriptsPending_ = 0;
    std::wstring pendingUrl_;
};

LRESULT CALLBACK WinWebView::windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        static_cast<WinWebView*>(create->lpCreateParams)->window_ = window;
    }
    auto* self = reinterpret_cast<WinWebView*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (!self) return DefWindowProcW(window, message, wParam, lParam);
    return self->handle(message, wParam, lParam);
}

LRESULT WinWebView::handle(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case kDispatchMessage: {
        std::unique_ptr<std::function<void()>> work(reinterpret_cast<std::function<void()>*>(lParam));
        if (*work) (*work)();
        return 0;
    }
    case WM_GETMINMAXINFO: {
        auto* info = reinterpret_cast<MINMAXINFO*>(lParam);
        if (minWidth_ > 0) info->ptMinTrackSize.x = minWidth_;
        if (minHeight_ > 0) info->ptMinTrackSize.y = minHeight_;
        return 0;
    }
    case WM_SIZE:
        syncVisibility();
        if (wParam != SIZE_MINIMIZED) fitToWindow();
        return 0;
    case WM_WINDOWPOSCHANGED:
        // Hiding and showing come only this way (no WM_SIZE); minimising and
        // restoring come both ways, and the visibility call is made once.
        syncVisibility();
        break;
    case WM_MOVE:
        if (controller_) controller_->NotifyParentWindowPositionChanged();
        return 0;
    case WM_ACTIVATE:
        if (LOWORD(wParam) != WA_INACTIVE && controller_) controller_->MoveFocus(kMoveFocusProgrammatic);
        return 0;
    case WM_CLOSE:
        DestroyWindow(window_);
        return 0;
    case WM_DESTROY:
        closeController();
        if (running_) PostQuitMessage(0);
        return 0;
    default:
        break;
    }
    return DefWindowProcW(window_, message, wParam, lParam);
}

void WinWebView::fitToWindow() {
    if (!controller_) return;
    RECT client{};
    GetClientRect(window_, &client);
    controller_->put_Bounds(client);
}

// A hidden or minimised window keeps an invisible controller: the runtime then
// throttles the page and draws no frames, so the window costs nothing while away.
// Away, the runtime is also asked to keep little memory (where it can be).
void WinWebView::syncVisibility() {
    if (!controller_) return;
    bool wanted = IsWindowVisible(window_) && !IsIconic(window_);
    if (wanted == controllerVisible_) return;
    controllerVisible_ = wanted;
    controller_->put_IsVisible(wanted ? TRUE : FALSE);
    putMemoryUsageTargetLevel(webView_.get(), wanted ? kMemoryUsageNormal : kMemoryUsageLow);
}

void WinWebView::closeController() {
    if (controller_) controller_->Close();
    webView_.reset();
    controller_.reset();
    environment_.reset();
}

// A library named by its full path finds its own dependencies beside it and in the
// system folder, never in the program's folder or the working folder.
constexpr DWORD kLibrarySearch = LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32;

std::expected<void, std::string> WinWebView::createEnvironment(const std::filesystem::path& userData) {
    auto answer = std::make_shared<Answer<ICoreWebView2Environment>>();
    auto* handler = new EnvironmentHandler(
        [answer](HRESULT hr, ICoreWebView2Environment* environment) { return answer->take(hr, environment); });
    HRESULT started = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    if (auto loader = webViewLoaderBesideProgram(); !loader.empty()) {
        // The documented way: the SDK's loader finds the runtime itself.
        // By its full path; what it needs comes from its own folder and the system's.
        HMODULE dll = LoadLibraryExW(loader.c_str(), nullptr, kLibrarySearch);
        auto create = dll ? reinterpret_cast<CreateEnvironmentWithOptions>(
                                reinterpret_cast<void*>(GetProcAddress(dll, "CreateCoreWebView2EnvironmentWithOptions")))
                          : nullptr;
        if (create) started = create(nullptr, userData.c_str(), nullptr, handler);
    } else if (auto runtime = installedWebViewRuntime(); !runtime.empty()) {
        HMODULE dll = LoadLibraryExW(runtime.c_str(), nullptr, kLibrarySearch);
        auto create = dll ? reinterpret_cast<CreateEnvironmentInternal>(reinterpret_cast<void*>(
                                GetProcAddress(dll, "CreateWebViewEnvironmentWithOptionsInternal")))
                          : nullptr;
        if (create) started = create(true, 0, userData.c_str(), nullptr, handler);
    }
    auto environment = awaitAnswer(window_, started, handler, answer, "no web view runtime:", "web view environment:");
    if (!environment) return std::unexpected(environment.error());
    environment_ = std::move(*environment);
    return {};
}

std::expected<void, std::string> WinWebView::createController(const WebViewOptions& options) {
    auto answer = std::make_shared<Answer<ICoreWebView2Controller>>();
    auto* handler = new ControllerHandler(
        [answer](HRESULT hr, ICoreWebView2Controller* controller) { return answer->take(hr, controller); });
    HRESULT started = environment_->CreateCoreWebView2Controller(window_, handler);
    auto controller = awaitAnswer(window_, started, handler, answer, "web view controller:", "web view controller:");
    if (!controller) return std::unexpected(controller.error());
    controller_ = std::move(*controller);

    if (FAILED(controller_->get_CoreWebView2(webView_.put())) || !webView_)
        return std::unexpected(std::string("web view: no page object"));
    Ref<ICoreWebView2Settings> settings;
    if (SUCCEEDED(webView_->get_Settings(settings.put())) && settings) {
        BOOL debug = options.debug ? TRUE : FALSE;
        settings->put_AreDevToolsEnabled(debug);
        settings->put_AreDefaultContextMenusEnabled(debug);
    }
    fitToWindow();
    syncVisibility();
    controller_->MoveFocus(kMoveFocusProgrammatic);

    HRESULT added = addHandler<MessageHandler>(
        [this](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
            onPageMessage(args);
            return S_OK;
        },
        [&](auto* h, auto* token) { return webView_->add_WebMessageReceived(h, token); });
    if (FAILED(added)) return std::unexpected(hresultText("web view messages:", added));
    // The page's confirmations (sign-out, unlinking a device) in a box of our own; the
    // runtime's own box comes only when ours cannot be had, for the page must still ask.
    added = addHandler<ScriptDialogHandler>(
        [this](ICoreWebView2*, ICoreWebView2ScriptDialogOpeningEventArgs* args) {
            onScriptDialog(args);
            return S_OK;
        },
        [&](auto* h, auto* token) { return webView_->add_ScriptDialogOpening(h, token); });
    if (settings) settings->put_AreDefaultScriptDialogsEnabled(FAILED(added) ? TRUE : FALSE);
    return keepToOwnOrigin();
}

// Before anything is loaded: a window that cannot keep to its origin is not made.
std::expected<void, std::string> WinWebView::keepToOwnOrigin() {
    if (ownOrigin_.empty()) return {};
    auto navigation = [this](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
        onNavigationStarting(args);
        return S_OK;
    };
    HRESULT added = addHandler<NavigationHandler>(
        navigation, [&](auto* h, auto* token) { return webView_->add_NavigationStarting(h, token); });
    if (FAILED(added)) return std::unexpected(hresultText("web view navigations:", added));
    // A frame of another site inside our page is stopped by the same rule.
    added = addHandler<NavigationHandler>(
        navigation, [&](auto* h, auto* token) { return webView_->add_FrameNavigationStarting(h, token); });
    if (FAILED(added)) return std::unexpected(hresultText("web view frames:", added));
    added = addHandler<NewWindowHandler>(
        [this](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
            onNewWindowRequested(args);
            return S_OK;
        },
        [&](auto* h, auto* token) { return webView_->add_NewWindowRequested(h, token); });
    if (FAILED(added)) return std::unexpected(hresultText("web view new windows:", added));

    // Downloads came with a later interface; every runtime we load has it.
    Ref<ICoreWebView2_4> withDownloads;
    HRESULT hr = webView_->QueryInterface(IID_ICoreWebView2_4, reinterpret_cast<void**>(withDownloads.put()));
    if (FAILED(hr) || !withDownloads)
        return std::unexpected(hresultText("web view downloads:", FAILED(hr) ? hr : E_NOINTERFACE));
    added = addHandler<DownloadHandler>(
        [](ICoreWebView2*, ICoreWebView2DownloadStartingEventArgs* args) {
            // The interface has nothing to save: no file is written, no download shelf shown.
            if (args) {
                args->put_Cancel(TRUE);
                args->put_Handled(TRUE);
            }
            return S_OK;
        },
        [&](auto* h, auto* token) { return withDownloads->add_DownloadStarting(h, token); });
    if (FAILED(added)) return std::unexpected(hresultText("web view downloads:", added));
    return {};
}

void WinWebView::onNavigationStarting(ICoreWebView2NavigationStartingEventArgs* args) {
    if (!args) return;
    std::string url = takeString([&](LPWSTR* out) { return args->get_Uri(out); });
    BOOL user = FALSE;
    if (FAILED(args->get_IsUserInitiated(&user))) user = FALSE;
    auto route = routePage(url, ownOrigin_, false, user != FALSE);
    if (route == PageRoute::load) return;
    args->put_Cancel(TRUE);
    if (route == PageRoute::openOutside && openOutside_) {
        // Outside the runtime's handler: the shell may take its time.
        dispatch([fn = openOutside_, url] { fn(url); });
    }
}

void WinWebView::onNewWindowRequested(ICoreWebView2NewWindowRequestedEventArgs* args) {
    if (!args) return;
    // Handled and given no window of ours: the runtime opens nothing itself.
    args->put_Handled(TRUE);
    std::string url = takeString([&](LPWSTR* out) { return args->get_Uri(out); });
    if (routePage(url, ownOrigin_, true, true) == PageRoute::openOutside && openOutside_)
        dispatch([fn = openOutside_, url] { fn(url); });
}

// The message box's buttons in Russian: the box is renamed as it becomes active,
// before it is drawn. One box at a time on the window thread.
thread_local HHOOK tBoxHook = nullptr;
thread_local ScriptDialogLook tBoxLook;

LRESULT CALLBACK renameBoxButtons(int code, WPARAM wParam, LPARAM lParam) {
    if (code == HCBT_ACTIVATE) {
        HWND box = reinterpret_cast<HWND>(wParam);
        SetDlgItemTextW(box, IDOK, platform::toWide(std::string(tBoxLook.accept)).c_str());
        if (!tBoxLook.cancel.empty())
            SetDlgItemTextW(box, IDCANCEL, platform::toWide(std::string(tBoxLook.cancel)).c_str());
        UnhookWindowsHookEx(std::exchange(tBoxHook, nullptr));
    }
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

// True when the user took the accepting button.
bool askInBox(HWND owner, const std::wstring& text, const ScriptDialogLook& look) {
    tBoxLook = look;
    tBoxHook = SetWindowsHookExW(WH_CBT, renameBoxButtons, nullptr, GetCurrentThreadId());
    const bool twoButtons = !look.cancel.empty();
    int pressed = MessageBoxW(owner, text.c_str(), platform::toWide(std::string(kScriptDialogTitle)).c_str(),
                              (twoButtons ? MB_OKCANCEL | MB_ICONQUESTION : MB_OK | MB_ICONINFORMATION) | MB_SETFOREGROUND);
    if (tBoxHook) UnhookWindowsHookEx(std::exchange(tBoxHook, nullptr));
    return pressed == IDOK;
}

void WinWebView::onScriptDialog(ICoreWebView2ScriptDialogOpeningEventArgs* args) {
    if (!args) return;
    ScriptDialogKindCode code = kScriptDialogAlert;
    if (FAILED(args->get_Kind(&code))) return;  // unanswered: the page hears no
    const auto kind = code == kScriptDialogAlert     ? ScriptDialogKind::alert
                      : code == kScriptDialogConfirm ? ScriptDialogKind::confirm
                      : code == kScriptDialogPrompt  ? ScriptDialogKind::prompt
                                                     : ScriptDialogKind::beforeUnload;
    const auto look = scriptDialogLook(kind);
    if (look.way == ScriptDialogWay::accept) args->Accept();
    if (look.way != ScriptDialogWay::ask) return;
    auto text = platform::toWide(takeString([&](LPWSTR* out) { return args->get_Message(out); }));
    // The box runs a loop of its own: not inside the runtime's handler, which is
    // answered later through the deferral.
    ICoreWebView2Deferral* deferral = nullptr;
    if (FAILED(args->GetDeferral(&deferral)) || !deferral) {
        if (askInBox(window_, text, look)) args->Accept();
        return;
    }
    args->AddRef();
    dispatch([this, args, deferral, text, look] {
        if (askInBox(window_, text, look)) args->Accept();
        deferral->Complete();
        deferral->Release();
        args->Release();
    });
}

std::expected<void, std::string> WinWebView::start(const WebViewOptions& options) {
    ownOrigin_ = options.ownOrigin;
    openOutside_ = options.openOutside;
    HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(com)) return std::unexpected(hresultText("COM:", com));
    comReady_ = true;

    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = windowProc;
    wc.hInstance = instance;
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(GetStockObject(BLACK_BRUSH));
    wc.lpszClassName = kWindowClass;
    wc.hIcon = static_cast<HICON>(
        LoadImageW(instance, MAKEINTRESOURCEW(options.iconId), IMAGE_ICON, 0, 0, LR_DEFAULTSIZE | LR_SHARED));
    if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
        return std::unexpected("window class: " + platform::lastErrorText());

    int x = (GetSystemMetrics(SM_CXSCREEN) - options.width) / 2;
    int y = (GetSystemMetrics(SM_CYSCREEN) - options.height) / 2;
    auto title = platform::toWide(options.title);
    if (!CreateWindowExW(0, kWindowClass, title.c_str(), WS_OVERLAPPEDWINDOW, x, y, options.width, options.height,
                         nullptr, nullptr, instance, this))
        return std::unexpected("window: " + platform::lastErrorText());
    if (wc.hIcon) SendMessageW(window_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(wc.hIcon));
    if (options.shown) {
        ShowWindow(window_, SW_SHOW);
        UpdateWindow(window_);
    } else {
        // A new controller is visible: told otherwise at once, so the page is throttled.
        controllerVisible_ = true;
    }

    std::error_code ec;
    std::filesystem::create_directories(options.dataFolder, ec);
    if (auto env = createEnvironment(options.dataFolder); !env) return env;
    return createController(options);
}

bool WinWebView::bind(const std::string& name, std::function<void(const std::string& argsJson)> fn) {
    if (!webView_) return false;
    // The page function posts {name, args} to the host; names are JSON-quoted so
    // that no name can change the script around it.
    std::string quoted = nlohmann::json(name).dump();
    std::string script = "(function(){var v=window.chrome&&window.chrome.webview;if(!v)return;window[" + quoted +
                         "]=function(){v.postMessage({name:" + quoted +
                         ",args:Array.prototype.slice.call(arguments)});};})();";
    auto* done = new ScriptHandler([this](HRESULT, LPCWSTR) -> HRESULT {
        // The page may be loaded only once every binding is in place.
        if (--scriptsPending_ == 0 && !pendingUrl_.empty() && webView_)
            webView_->Navigate(std::exchange(pendingUrl_, std::wstring()).c_str());
        return S_OK;
    });
    ++scriptsPending_;
    HRESULT hr = webView_->AddScriptToExecuteOnDocumentCreated(platform::toWide(script).c_str(), done);
    done->Release();
    if (FAILED(hr)) {
        --scriptsPending_;
        return false;
    }
    bindings_[name] = std::move(fn);
    return true;
}

void WinWebView::navigate(const std::string& url) {
    if (!webView_) return;
    if (scriptsPending_ > 0) {
        pendingUrl_ = platform::toWide(url);
        return;
    }
    webView_->Navigate(platform::toWide(url).c_str());
}

// A page call arrives as {"name": ..., "args": [...]}; anything else is ignored.
void WinWebView::onPageMessage(ICoreWebView2WebMessageReceivedEventArgs* args) {
    if (!args) return;
    LPWSTR raw = nullptr;
    if (!ownOrigin_.empty()) {
        // Only our own page drives the window.
        if (FAILED(args->get_Source(&raw)) || !raw) return;
        std::string source = platform::toUtf8(raw);
        CoTaskMemFree(raw);
        raw = nullptr;
        if (!sameOrigin(source, ownOrigin_)) return;
    }
    if (FAILED(args->get_WebMessageAsJson(&raw)) || !raw) return;
    std::string text = platform::toUtf8(raw);
    CoTaskMemFree(raw);
    auto message = nlohmann::json::parse(text, nullptr, false);
    if (!message.is_object()) return;
    auto name = message.find("name");
    auto callArgs = message.find("args");
    if (name == message.end() || !name->is_string()) return;
    if (callArgs == message.end() || !callArgs->is_array()) return;
    auto binding = bindings_.find(name->get<std::string>());
    if (binding == bindings_.end()) return;
    // Run after the runtime's handler has returned, on a later turn of the loop.
    dispatch([fn = binding->second, argsJson = callArgs->dump()] { fn(argsJson); });
}

}  // namespace

std::filesystem::path webViewLoaderBesideProgram() {
    auto loader = programFolder() / L"WebView2Loader.dll";
    std::error_code ec;
    return std::filesystem::is_regular_file(loader, ec) ? loader : std::filesystem::path();
}

std::filesystem::path installedWebViewRuntime() {
    for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
        platform::UniqueKey key;
        if (RegOpenKeyExW(root, kRuntimeClientState, 0, KEY_READ | KEY_WOW64_32KEY, key.put()) != ERROR_SUCCESS)
            continue;
        auto folder = platform::readRegistryString(key.get(), L"EBWebView");
        if (!folder || folder->empty()) continue;
        std::filesystem::path base(platform::toWide(*folder));
        if (!base.has_filename()) base = base.parent_path();
        if (buildOf(base.filename().native()) < kOldestRuntimeBuild) continue;
        return base / L"EBWebView" / kRuntimeArch / L"EmbeddedBrowserWebView.dll";
    }
    return {};
}

std::expected<std::unique_ptr<WebView>, std::string> WebView::create(const WebViewOptions& options) {
    auto view = std::make_unique<WinWebView>();
    if (auto started = view->start(options); !started) return std::unexpected(started.error());
    return view;
}

}  // namespace velkora
