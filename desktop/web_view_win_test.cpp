// The host window over a stand-in for the web view runtime whose tables come from
// the SDK's published definitions (tests/windows/webview2): the calls the host
// makes, by the names those definitions give their slots, and what the page's
// window functions do to the real window.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <future>
#include <mutex>
#include <sstream>
#include <utility>
#include <vector>

#include "desktop/tray_win.hpp"
#include "desktop/webview2_abi_win.hpp"
#include "desktop/web_view.hpp"
#include "desktop/webview2_runtime_win.hpp"
#include "desktop/window_host.hpp"
#include "desktop/window_host_win.hpp"
#include "platform/data_dir.hpp"
#include "tests/windows/support.hpp"
#include "tests/windows/window_support.hpp"

using namespace velkora;
using namespace velkora::wintest;
namespace fs = std::filesystem;

namespace {

constexpr const wchar_t* kClientState =
    L"Software\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

// Registers a runtime folder for the current user, as a per-user install does.
void registerRuntime(const std::wstring& folder) {
    HKEY key = nullptr;
    RegCreateKeyExW(HKEY_CURRENT_USER, kClientState, 0, nullptr, 0, KEY_WRITE | KEY_WOW64_32KEY, nullptr, &key,
                    nullptr);
    RegSetValueExW(key, L"EBWebView", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.c_str()),
                   static_cast<DWORD>((folder.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
}
void unregisterRuntime() { RegDeleteKeyExW(HKEY_CURRENT_USER, kClientState, KEY_WOW64_32KEY, 0); }

fs::path fakeRuntimeFolder() { return programFolder() / "fake-webview" / "120.0.2210.91"; }

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Sends a page message through the stand-in's page window, as the page's script would.
void pagePosts(HWND host, const std::wstring& json) {
    HWND page = FindWindowExW(host, nullptr, L"VelkoraFakePage", nullptr);
    COPYDATASTRUCT data{0, static_cast<DWORD>(json.size() * sizeof(wchar_t)), const_cast<wchar_t*>(json.data())};
    SendMessageW(page, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data));
}

// Raises one of the stand-in's page events (see fake_runtime.cpp): 1 the user follows
// a link, 2 a script moves the page, 3 a new window, 4 a download, 5 a message from
// a document at another address ("source\njson"), 6 a frame's own navigation.
void pageEvent(HWND host, ULONG_PTR kind, const std::wstring& text) {
    HWND page = FindWindowExW(host, nullptr, L"VelkoraFakePage", nullptr);
    COPYDATASTRUCT data{kind, static_cast<DWORD>(text.size() * sizeof(wchar_t)), const_cast<wchar_t*>(text.data())};
    SendMessageW(page, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data));
}

// Watches the window thread from the page's thread: what it is sent (the
// non-client press that starts one of Windows' move or sizing loops, and the
// loop's own start and end) and a marker taken from its queue, posted behind
// the page's calls so that seeing it means those calls have run and returned.
class WindowThreadWatch {
public:
    explicit WindowThreadWatch(DWORD thread)
        : sent_(SetWindowsHookExW(WH_CALLWNDPROC, &WindowThreadWatch::onSent, nullptr, thread)),
          taken_(SetWindowsHookExW(WH_GETMESSAGE, &WindowThreadWatch::onTaken, nullptr, thread)),
          thread_(thread) {}
    ~WindowThreadWatch() {
        if (sent_) UnhookWindowsHookEx(sent_);
        if (taken_) UnhookWindowsHookEx(taken_);
    }
    bool hooked() const { return sent_ && taken_; }

    // True when the window thread gets back to its queue within a few seconds.
    // Otherwise it is held in a loop of Windows' own that waits for the mouse
    // button to come up: this ends the loop as letting go of the button or
    // pressing Escape would, so that a fault fails the test instead of hanging it.
    bool returnsAtOnce(HWND window) {
        // A page call reaches the window in two turns of the loop (the host's
        // dispatch, then the binding's own): a marker per turn, one after the
        // other, and one to spare.
        for (int turn = 0; turn < 3; ++turn) {
            int seen = markers.load();
            PostThreadMessageW(thread_, kMarker, 0, 0);
            if (eventually([&] { return markers.load() > seen; }, std::chrono::seconds(5))) continue;
            releaseMouse(window);
            return false;
        }
        return true;
    }
    // Ends a move or sizing loop (or the tracking of a frame button) that the
    // window thread is in, and waits until it has left it.
    static bool releaseMouse(HWND window) {
        for (int i = 0; i < 100; ++i) {
            // The mouse first moves off the frame button it may be tracking, so
            // letting go does not press it.
            PostMessageW(window, WM_MOUSEMOVE, 0, 0);
            PostMessageW(window, WM_LBUTTONUP, 0, 0);
            PostMessageW(window, WM_KEYDOWN, VK_ESCAPE, 0x00010001);
            DWORD_PTR ignored = 0;
            SendMessageTimeoutW(window, WM_CANCELMODE, 0, 0, SMTO_ABORTIFHUNG, 200, &ignored);
            Sleep(100);
            GUITHREADINFO info{};
            info.cbSize = sizeof info;
            GetGUIThreadInfo(GetWindowThreadProcessId(window, nullptr), &info);
            if (loopsEntered.load() == loopsLeft.load() && !(info.flags & GUI_INMOVESIZE) &&
                info.hwndCapture != window)
                return true;
        }
        return false;
    }

    static inline std::atomic<int> presses{0};        // WM_NCLBUTTONDOWN
    static inline std::atomic<long long> lastHit{0};  // its hit-test code
    static inline std::atomic<int> loopsEntered{0};   // WM_ENTERSIZEMOVE
    static inline std::atomic<int> loopsLeft{0};      // WM_EXITSIZEMOVE
    static inline std::atomic<int> markers{0};

private:
    static constexpr UINT kMarker = WM_APP + 99;
    static LRESULT CALLBACK onSent(int code, WPARAM wParam, LPARAM lParam) {
        if (code == HC_ACTION) {
            const auto* m = reinterpret_cast<const CWPSTRUCT*>(lParam);
            if (m->message == WM_NCLBUTTONDOWN) {
                lastHit = static_cast<long long>(m->wParam);
                ++presses;
            }
            if (m->message == WM_ENTERSIZEMOVE) ++loopsEntered;
            if (m->message == WM_EXITSIZEMOVE) ++loopsLeft;
        }
        return CallNextHookEx(nullptr, code, wParam, lParam);
    }
    static LRESULT CALLBACK onTaken(int code, WPARAM wParam, LPARAM lParam) {
        const auto* m = reinterpret_cast<const MSG*>(lParam);
        if (code == HC_ACTION && wParam == PM_REMOVE && !m->hwnd && m->message == kMarker) ++markers;
        return CallNextHookEx(nullptr, code, wParam, lParam);
    }

    HHOOK sent_;
    HHOOK taken_;
    DWORD thread_;
};

class WebViewHost : public ::testing::Test {
protected:
    void SetUp() override {
        platform::setDataDir(data.path());
        log = data.path() / "runtime-calls.log";
        SetEnvironmentVariableW(L"VELKORA_FAKE_WEBVIEW_LOG", log.c_str());
    }
    void TearDown() override {
        SetEnvironmentVariableW(L"VELKORA_FAKE_WEBVIEW_LOG", nullptr);
        unregisterRuntime();
    }
    std::vector<std::string> calls() const { return lines(readFile(log)); }
    // Index of the first recorded call that starts with the text, after `from`.
    std::ptrdiff_t find(const std::vector<std::string>& all, const std::string& start, std::size_t from = 0) const {
        for (std::size_t i = from; i < all.size(); ++i)
            if (all[i].rfind(start, 0) == 0) return static_cast<std::ptrdiff_t>(i);
        return -1;
    }
    std::size_t count(const std::string& start) const {
        std::size_t n = 0;
        for (const auto& c : calls()) n += c.rfind(start, 0) == 0;
        return n;
    }

    ScratchFolder data;
    fs::path log;
};

}  // namespace

TEST_F(WebViewHost, FindsTheInstalledRuntimeOnlyWhenRegisteredAndRecentEnough) {
    EXPECT_TRUE(installedWebViewRuntime().empty());
    struct Case {
        const wchar_t* folder;
        bool found;
    };
    for (const Case& c : {Case{L"C:\\rt\\120.0.2210.91", true}, Case{L"C:\\rt\\120.0.2210.91\\", true},
                          Case{L"C:\\rt\\90.0.1150.0", true}, Case{L"C:\\rt\\90.0.1149.99", false},
                          Case{L"C:\\rt\\not-a-version", false}, Case{L"", false}}) {
        registerRuntime(c.folder);
        auto dll = installedWebViewRuntime();
        if (!c.found) {
            EXPECT_TRUE(dll.empty()) << platform::toUtf8(c.folder);
            continue;
        }
        std::wstring base = c.folder;
        if (base.back() == L'\\') base.pop_back();
        EXPECT_EQ(dll.wstring(), base + L"\\EBWebView\\x64\\EmbeddedBrowserWebView.dll");
    }
    // Registered, but the folder holds no runtime: no window can be made.
    registerRuntime((data.path() / "120.0.2210.91").wstring());
    EXPECT_EQ(runWebView().error(), "WebView2 недоступен");
}

TEST_F(WebViewHost, RunsThePageInAFramelessWindowWithItsWindowFunctions) {
    registerRuntime(fakeRuntimeFolder().wstring());
    const DWORD self = GetCurrentProcessId();
    const DWORD windowThread = GetCurrentThreadId();

    // The page's side, while this thread runs the window.
    std::atomic<HWND> hostWindow{nullptr};
    auto page = std::async(std::launch::async, [&] {
        std::vector<std::string> failures;
        auto expect = [&](bool ok, const std::string& what) {
            if (!ok) failures.push_back(what);
        };
        bool navigated = eventually([&] { return count("ICoreWebView2.Navigate(") > 0; }, std::chrono::seconds(60));
        HWND host = findWindowOf(self, L"VelkoraWindow");
        hostWindow = host;
        if (!navigated || !host) {
            failures.push_back("no window or no navigation");
            // Ends the window's loop whatever state it is in, so the test cannot hang.
            PostThreadMessageW(windowThread, WM_QUIT, 0, 0);
            return failures;
        }
        RECT outer{};
        GetWindowRect(host, &outer);
        expect(outer.right - outer.left == 410 && outer.bottom - outer.top == 840, "410 x 840");
        expect(outer.left == (GetSystemMetrics(SM_CXSCREEN) - 410) / 2 &&
                   outer.top == (GetSystemMetrics(SM_CYSCREEN) - 840) / 2,
               "centred on the screen");
        expect((GetWindowLongPtrW(host, GWL_STYLE) & ~LONG_PTR{WS_CLIPSIBLINGS}) == 0x920F0000, "frameless style");
        wchar_t title[32] = {};
        GetWindowTextW(host, title, 32);
        expect(std::wstring(title) == L"VELKORA VPN", "title");
        expect(shellHasIcon(host), "tray icon up");
        auto icon = reinterpret_cast<HICON>(SendMessageW(host, WM_GETICON, ICON_BIG, 0));
        expect(icon && icon == LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1), IMAGE_ICON, 0, 0,
                                          LR_DEFAULTSIZE | LR_SHARED),
               "icon resource 1 at its default size");

        // The minimum size holds whatever asks for less.
        SetWindowPos(host, nullptr, 0, 0, 100, 100, SWP_NOMOVE | SWP_NOZORDER);
        GetWindowRect(host, &outer);
        expect(outer.right - outer.left == 340 && outer.bottom - outer.top == 560, "minimum 340 x 560");
        SetWindowPos(host, nullptr, 0, 0, 410, 840, SWP_NOMOVE | SWP_NOZORDER);

        // Messages the host must ignore: not JSON, no name, no argument list, a
        // name it did not bind.
        for (const wchar_t* bad : {L"not json", L"{\"args\":[]}", L"{\"name\":\"velkoraMin\"}",
                                   L"\"velkoraMin\"", L"{\"name\":\"velkoraMin\",\"args\":{}}"})
            pagePosts(host, bad);
        Sleep(200);
        expect(IsWindowVisible(host) && !IsIconic(host), "bad page messages change nothing");

        // Generous limits: they only cost time when something is wrong.
        auto soon = [](auto done) { return eventually(done, std::chrono::seconds(30)); };
        auto visibility = [&] { return count("ICoreWebView2Controller.put_IsVisible("); };
        std::size_t before = visibility();
        pagePosts(host, L"{\"name\":\"velkoraMin\",\"args\":[]}");
        expect(soon([&] { return IsIconic(host) != 0; }), "velkoraMin minimises");
        expect(soon([&] { return count("ICoreWebView2Controller.put_IsVisible(0)") == 1; }),
               "minimised: controller hidden");
        callShowHook();
        expect(soon([&] { return !IsIconic(host) && count("ICoreWebView2Controller.put_IsVisible(1)") == 2; }),
               "the show hook restores it, controller shown");

        pagePosts(host, L"{\"name\":\"velkoraHide\",\"args\":[]}");
        expect(soon([&] { return !IsWindowVisible(host); }), "velkoraHide hides");
        expect(soon([&] { return count("ICoreWebView2Controller.put_IsVisible(0)") == 2; }),
               "hidden: controller hidden");
        expect(shellHasIcon(host), "the tray icon stays while hidden");
        callShowHook();
        expect(soon([&] { return IsWindowVisible(host) && GetForegroundWindow() == host; }),
               "the show hook shows it in front");
        expect(soon([&] { return count("ICoreWebView2Controller.put_IsVisible(1)") == 3; }),
               "shown: controller shown");
        expect(visibility() == before + 4, "one visibility call per change");

        // velkoraResize starts Windows' sizing loop only from the eight edge and
        // corner codes; 9 (the maximise box) and 18 (the border) must send nothing,
        // where a press on the maximise box would wait for the mouse to come up.
        WindowThreadWatch watch(windowThread);
        expect(watch.hooked(), "watching the window thread");
        for (const wchar_t* call : {L"{\"name\":\"velkoraResize\",\"args\":[9]}",
                                    L"{\"name\":\"velkoraResize\",\"args\":[18]}"}) {
            int presses = WindowThreadWatch::presses;
            pagePosts(host, call);
            expect(watch.returnsAtOnce(host), platform::toUtf8(call) + ": returns at once, no loop");
            expect(WindowThreadWatch::presses == presses, platform::toUtf8(call) + ": no press sent");
        }
        // The same check sees a press when there is one: from the top left corner,
        // Windows' sizing loop starts (and is ended here as a mouse-up would).
        int presses = WindowThreadWatch::presses;
        pagePosts(host, L"{\"name\":\"velkoraResize\",\"args\":[13]}");
        expect(soon([&] { return WindowThreadWatch::presses > presses; }) && WindowThreadWatch::lastHit == HTTOPLEFT,
               "velkoraResize 13: a press on the top left corner");
        expect(soon([&] { return WindowThreadWatch::loopsEntered > 0; }), "velkoraResize 13: the sizing loop runs");
        expect(WindowThreadWatch::releaseMouse(host), "the sizing loop ends on mouse-up");

        pagePosts(host, L"{\"name\":\"velkoraClose\",\"args\":[]}");
        if (!eventually([&] { return !IsWindow(host); }, std::chrono::seconds(30))) {
            failures.push_back("velkoraClose closes the window");
            PostThreadMessageW(windowThread, WM_QUIT, 0, 0);
        }
        return failures;
    });

    auto result = runWebView();
    auto failures = page.get();
    auto all = calls();
    std::string joined;
    for (const auto& c : all) joined += c + "\n";
    ASSERT_TRUE(result) << result.error() << "\nthe runtime saw:\n" << joined;
    EXPECT_EQ(failures, std::vector<std::string>{});
    // Windows keeps a destroyed window's icon until it is deleted (Wine drops it
    // itself; Tray.* shows the deletion there).
    EXPECT_FALSE(shellHasIcon(hostWindow.load())) << "the icon goes with the window";

    EXPECT_EQ(find(all, "WRONG THREAD"), -1) << joined;
    EXPECT_EQ(find(all, "HOST HANDLER REFUSED"), -1) << joined;
    EXPECT_EQ(find(all, "ICoreWebView2Controller.<slot"), -1) << joined;

    // The set-up, in this order, each on the method the definitions name.
    const std::string userData = platform::toUtf8((data.path() / "webview").wstring());
    const std::vector<std::string> setUp = {
        "CreateWebViewEnvironmentWithOptionsInternal(1, 0, " + userData + ", no options)",
        "ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler.Invoke",
        "ICoreWebView2Environment.CreateCoreWebView2Controller",
        "ICoreWebView2CreateCoreWebView2ControllerCompletedHandler.Invoke",
        "ICoreWebView2Controller.get_CoreWebView2",
        "ICoreWebView2.get_Settings",
        "ICoreWebView2Settings.put_AreDevToolsEnabled(0)",
        "ICoreWebView2Settings.put_AreDefaultContextMenusEnabled(0)",
        "ICoreWebView2Controller.put_Bounds(",
        "ICoreWebView2Controller.put_IsVisible(1)",
        "ICoreWebView2Controller.MoveFocus(0)",
        "ICoreWebView2.add_WebMessageReceived",
        // The page's dialogs come to the host, so the runtime's own box is off.
        "ICoreWebView2.add_ScriptDialogOpening",
        "ICoreWebView2Settings.put_AreDefaultScriptDialogsEnabled(0)",
        "ICoreWebView2.AddScriptToExecuteOnDocumentCreated(",
        "ICoreWebView2.Navigate(http://127.0.0.1:47321/?ticket=",  // a one-use ticket, never the key
        "page posts {\"name\":\"velkoraMin\",\"args\":[]}",
        "ICoreWebView2WebMessageReceivedEventArgs.get_WebMessageAsJson",
        "ICoreWebView2Controller.Close",
    };
    std::size_t at = 0;
    for (const auto& step : setUp) {
        auto i = find(all, step, at);
        ASSERT_GE(i, 0) << "missing or out of order: " << step << "\n" << joined;
        at = static_cast<std::size_t>(i) + 1;
    }
    // Five page functions, each defined by its own script, and every script in
    // place before the page is loaded.
    auto navigate = find(all, "ICoreWebView2.Navigate(");
    std::size_t scripts = 0, completed = 0;
    for (std::ptrdiff_t i = 0; i < navigate; ++i) {
        scripts += all[i].rfind("ICoreWebView2.AddScriptToExecuteOnDocumentCreated(", 0) == 0;
        completed += all[i].rfind("ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler.Invoke", 0) == 0;
    }
    EXPECT_EQ(scripts, 5u) << joined;
    EXPECT_EQ(completed, 5u) << "navigation waited for every script\n" << joined;
    for (const char* name : {"velkoraResize", "velkoraDrag", "velkoraMin", "velkoraHide", "velkoraClose"})
        EXPECT_NE(joined.find(std::string("window[\"") + name + "\"]=function"), std::string::npos) << name;
    EXPECT_NE(find(all, "ICoreWebView2Controller.put_Bounds(0,0,410,840)"), -1) << "the page covers the whole window";
}

namespace {
// A web view object of a runtime that has the memory setting (or not): its table as
// long as ICoreWebView2_19's, recording what lands on the setter's slot.
struct MemoryLevelStandIn {
    void** table;
    bool has19 = true;
    int refs = 1;
    std::vector<std::pair<int, int>> calls;  // {slot, value}
};
template <int Slot>
HRESULT STDMETHODCALLTYPE recordSlot(MemoryLevelStandIn* self, int value) {
    self->calls.push_back({Slot, value});
    return S_OK;
}
template <int... Slots>
std::array<void*, sizeof...(Slots)> recordingSlots(std::integer_sequence<int, Slots...>) {
    return {reinterpret_cast<void*>(&recordSlot<Slots>)...};
}
}  // namespace

TEST(WebViewMemoryLevel, GoesToTheSetterOfICoreWebView2_19OrNowhere) {
    static auto table = recordingSlots(std::make_integer_sequence<int, 121>());
    table[0] = reinterpret_cast<void*>(+[](MemoryLevelStandIn* self, const GUID* iid, void** out) -> HRESULT {
        GUID wanted{};
        CLSIDFromString(L"{6921F954-79B0-437F-A997-C85811897C68}", &wanted);  // ICoreWebView2_19, as published
        *out = self->has19 && IsEqualGUID(*iid, wanted) ? self : nullptr;
        if (!*out) return E_NOINTERFACE;
        ++self->refs;
        return S_OK;
    });
    table[1] = reinterpret_cast<void*>(+[](MemoryLevelStandIn* self) -> ULONG { return ++self->refs; });
    table[2] = reinterpret_cast<void*>(+[](MemoryLevelStandIn* self) -> ULONG { return --self->refs; });

    MemoryLevelStandIn newer{table.data(), true, 1, {}};
    auto* asUnknown = reinterpret_cast<IUnknown*>(&newer);
    EXPECT_TRUE(wv2::putMemoryUsageTargetLevel(asUnknown, wv2::kMemoryUsageLow));
    EXPECT_TRUE(wv2::putMemoryUsageTargetLevel(asUnknown, wv2::kMemoryUsageNormal));
    EXPECT_EQ(newer.calls, (std::vector<std::pair<int, int>>{{120, 1}, {120, 0}}));  // LOW is 1, NORMAL 0
    EXPECT_EQ(newer.refs, 1) << "every reference taken is given back";

    MemoryLevelStandIn older{table.data(), false, 1, {}};
    EXPECT_FALSE(wv2::putMemoryUsageTargetLevel(reinterpret_cast<IUnknown*>(&older), wv2::kMemoryUsageLow));
    EXPECT_TRUE(older.calls.empty());
    EXPECT_EQ(older.refs, 1);
    EXPECT_FALSE(wv2::putMemoryUsageTargetLevel(nullptr, wv2::kMemoryUsageLow));
}

TEST_F(WebViewHost, KeepsToItsOwnOrigin) {
    registerRuntime(fakeRuntimeFolder().wstring());
    const std::string own = "http://127.0.0.1:47321";
    std::mutex mu;
    std::vector<std::string> opened;  // what went to openOutside, in order
    std::vector<std::string> pings;   // the page function's calls
    auto copy = [&](const std::vector<std::string>& v) {
        std::lock_guard lock(mu);
        return v;
    };

    WebViewOptions options;
    options.dataFolder = data.path() / "webview";
    options.title = "origin";
    options.width = 410;
    options.height = 840;
    options.shown = false;
    options.ownOrigin = own;
    options.openOutside = [&](const std::string& url) {
        std::lock_guard lock(mu);
        opened.push_back(url);
    };
    auto created = WebView::create(options);
    ASSERT_TRUE(created) << created.error() << "\n" << readFile(log);
    WebView& view = **created;
    ASSERT_TRUE(view.bind("velkoraPing", [&](const std::string& args) {
        std::lock_guard lock(mu);
        pings.push_back(args);
    }));
    view.navigate(own + "/");
    HWND host = static_cast<HWND>(view.nativeHandle());

    struct Navigation {
        const wchar_t* url;
        ULONG_PTR kind;  // 1 followed by the user, 2 moved by a script
        bool cancelled;
    };
    const Navigation navigations[] = {
        {L"http://127.0.0.1:47321/settings?tab=2", 1, false},
        {L"https://example.test/help", 1, true},
        {L"http://example.test/", 2, true},                   // a script: stopped, not opened
        {L"http://127.0.0.1:47321@example.test/", 1, true},  // not our origin, though it starts like it
        {L"http://127.0.0.1:473210/", 1, true},
        {L"file:///C:/Windows/win.ini", 1, true},             // not a web address: dropped
        {L"tg://resolve?domain=velkora_bot", 1, true},
        {L"http://127.0.0.1:47321/", 2, false},
    };
    const wchar_t* newWindows[] = {L"https://example.test/new", L"mailto:a@example.test", L"http://127.0.0.1:47321/"};

    auto page = std::async(std::launch::async, [&] {
        std::vector<std::string> failures;
        if (!eventually([&] { return count("NavigationStarting http://127.0.0.1:47321/ (user): goes ahead") == 1; },
                        std::chrono::seconds(60))) {
            failures.push_back("the page of our own origin did not load");
            view.destroy();
            return failures;
        }
        for (const auto& n : navigations) pageEvent(host, n.kind, n.url);
        for (const wchar_t* url : newWindows) pageEvent(host, 3, url);
        pageEvent(host, 4, L"https://example.test/file.zip");
        pageEvent(host, 6, L"https://example.test/frame");
        pageEvent(host, 6, L"http://127.0.0.1:47321/part");
        // The same call from a document elsewhere, then from ours.
        pageEvent(host, 5, L"https://example.test/\n{\"name\":\"velkoraPing\",\"args\":[\"elsewhere\"]}");
        pageEvent(host, 5, L"http://127.0.0.1:47321/\n{\"name\":\"velkoraPing\",\"args\":[\"ours\"]}");
        // Links go outside on a later turn of the window's loop, in order: the last
        // one seen means every earlier one has had its turn.
        pageEvent(host, 1, L"https://example.test/last");
        if (!eventually([&] { return !copy(opened).empty() && copy(opened).back() == "https://example.test/last"; }))
            failures.push_back("the last link never went outside");
        if (!eventually([&] { return !copy(pings).empty(); })) failures.push_back("our own page's call never came");
        view.destroy();
        return failures;
    });
    view.run();
    auto failures = page.get();
    const std::string joined = readFile(log);
    EXPECT_EQ(failures, std::vector<std::string>{}) << joined;

    for (const auto& n : navigations) {
        std::string line = "NavigationStarting " + platform::toUtf8(n.url) + (n.kind == 1 ? " (user)" : " (script)") +
                           (n.cancelled ? ": cancelled" : ": goes ahead");
        EXPECT_EQ(count(line), 1u) << line << "\n" << joined;
    }
    for (const wchar_t* url : newWindows) {
        std::string line = "NewWindowRequested " + platform::toUtf8(url) + ": handled";
        EXPECT_EQ(count(line), 1u) << line << "\n" << joined;
    }
    EXPECT_EQ(count("DownloadStarting https://example.test/file.zip: cancelled"), 1u) << joined;
    EXPECT_EQ(count("FrameNavigationStarting https://example.test/frame: cancelled"), 1u) << joined;
    EXPECT_EQ(count("FrameNavigationStarting http://127.0.0.1:47321/part: goes ahead"), 1u) << joined;
    // Only web addresses the user followed, or a page asked a window for, go outside.
    EXPECT_EQ(copy(opened),
              (std::vector<std::string>{"https://example.test/help", "http://127.0.0.1:47321@example.test/",
                                        "http://127.0.0.1:473210/", "https://example.test/new", "http://127.0.0.1:47321/",
                                        "https://example.test/last"}));
    EXPECT_EQ(copy(pings), std::vector<std::string>{"[\"ours\"]"}) << joined;
    EXPECT_EQ(count("WRONG THREAD"), 0u) << joined;
    EXPECT_EQ(count("HOST HANDLER REFUSED"), 0u) << joined;
    EXPECT_EQ(joined.find("<slot"), std::string::npos) << joined;
}

// The page's alert and confirm: a box of the program's own over its window, titled
// "VELKORA VPN", with "Да" and "Отмена" (an alert only "ОК"), answered after the
// runtime's handler has returned; a prompt and leaving the page get no box at all.
TEST_F(WebViewHost, AsksThePagesQuestionsInABoxOfItsOwnWithRussianButtons) {
    registerRuntime(fakeRuntimeFolder().wstring());
    const std::string own = "http://127.0.0.1:47321";
    WebViewOptions options;
    options.dataFolder = data.path() / "webview";
    options.title = "dialogs";
    options.width = 410;
    options.height = 840;
    options.ownOrigin = own;
    auto created = WebView::create(options);
    ASSERT_TRUE(created) << created.error() << "\n" << readFile(log);
    WebView& view = **created;
    view.navigate(own + "/");
    HWND host = static_cast<HWND>(view.nativeHandle());

    struct Box {
        std::string text, accept, cancel;
        bool hasCancel = false, overHost = false;
    };
    struct Question {
        const wchar_t* event;  // kind digit, line break, the page's text
        int press;             // the button pressed in the box; 0: no box is expected
        const char* answer;    // what the page is told
    };
    const Question questions[] = {
        {L"1\nВыйти из аккаунта? VPN отключится.", IDOK, "ScriptDialogOpening confirm Выйти из аккаунта? VPN отключится.: the page gets yes"},
        {L"1\nОтвязать это устройство?", IDCANCEL, "ScriptDialogOpening confirm Отвязать это устройство?: the page gets no"},
        {L"0\nГотово", IDOK, "ScriptDialogOpening alert Готово: the page gets"},
        {L"2\nИмя?", 0, "ScriptDialogOpening prompt Имя?: the page gets no"},
        {L"3\n", 0, "ScriptDialogOpening beforeunload : the page gets yes"},
    };
    auto text = [](HWND box, int id) {
        wchar_t buf[256] = {};
        GetDlgItemTextW(box, id, buf, 256);
        return platform::toUtf8(buf);
    };
    auto page = std::async(std::launch::async, [&] {
        std::vector<std::string> failures;
        std::vector<Box> boxes;
        if (!eventually([&] { return count("NavigationStarting http://127.0.0.1:47321/ (user): goes ahead") == 1; },
                        std::chrono::seconds(60))) {
            failures.push_back("the page of our own origin did not load");
            view.destroy();
            return std::pair{failures, boxes};
        }
        for (const auto& q : questions) {
            pageEvent(host, 7, q.event);
            if (q.press) {
                HWND box = nullptr;
                if (!eventually([&] { return (box = FindWindowW(L"#32770", L"VELKORA VPN")) != nullptr; })) {
                    failures.push_back("no box for " + platform::toUtf8(q.event));
                    break;
                }
                boxes.push_back({text(box, 0xFFFF), text(box, IDOK), text(box, IDCANCEL),
                                 GetDlgItem(box, IDCANCEL) != nullptr, GetWindow(box, GW_OWNER) == host});
                PostMessageW(box, WM_COMMAND, MAKEWPARAM(q.press, BN_CLICKED),
                             reinterpret_cast<LPARAM>(GetDlgItem(box, q.press)));
                if (!eventually([&] { return !IsWindow(box); })) failures.push_back("the box stayed");
            }
            if (!eventually([&] { return count(q.answer) == 1; })) failures.push_back(std::string("never: ") + q.answer);
        }
        view.destroy();
        return std::pair{failures, boxes};
    });
    view.run();
    auto [failures, boxes] = page.get();
    const std::string joined = readFile(log);
    EXPECT_EQ(failures, std::vector<std::string>{}) << joined;
    ASSERT_EQ(boxes.size(), 3u) << joined;
    EXPECT_EQ(boxes[0].text, "Выйти из аккаунта? VPN отключится.");
    EXPECT_EQ(boxes[1].text, "Отвязать это устройство?");
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(boxes[i].accept, "Да");
        EXPECT_EQ(boxes[i].cancel, "Отмена");
        EXPECT_TRUE(boxes[i].overHost);
    }
    EXPECT_EQ(boxes[2].text, "Готово");
    EXPECT_EQ(boxes[2].accept, "ОК");
    EXPECT_FALSE(boxes[2].hasCancel) << "an alert has one button";
    EXPECT_EQ(count("ICoreWebView2Settings.put_AreDefaultScriptDialogsEnabled(0)"), 1u) << joined;
    EXPECT_EQ(joined.find("the runtime's own box"), std::string::npos) << joined;
    EXPECT_EQ(joined.find("Accept after the answer"), std::string::npos) << joined;
    EXPECT_EQ(count("ICoreWebView2Deferral.Complete"), 3u) << "each box answered through its deferral\n" << joined;
    EXPECT_EQ(count("WRONG THREAD"), 0u) << joined;
    EXPECT_EQ(count("HOST HANDLER REFUSED"), 0u) << joined;
    EXPECT_EQ(joined.find("<slot"), std::string::npos) << joined;
}
