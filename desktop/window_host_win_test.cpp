// The window fallbacks on Windows: where Edge is looked for, how it is started,
// and what its end means for the program.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/log.hpp"
#include "desktop/window_host.hpp"
#include "desktop/tray_win.hpp"
#include "desktop/window_host_win.hpp"
#include "platform/data_dir.hpp"
#include "platform/win32.hpp"
#include "tests/windows/support.hpp"

using namespace velkora;
using namespace velkora::wintest;
namespace fs = std::filesystem;

namespace {

// Points the three folder variables at scratch folders for one test.
class EdgeFolders : public ::testing::Test {
protected:
    void SetUp() override {
        for (const wchar_t* name : kNames) {
            wchar_t buf[32768];
            DWORD n = GetEnvironmentVariableW(name, buf, 32768);
            saved_.push_back(n ? std::optional<std::wstring>(buf) : std::nullopt);
            fs::create_directories(root(name));
            SetEnvironmentVariableW(name, root(name).c_str());
        }
        platform::setDataDir(data.path());
    }
    void TearDown() override {
        for (std::size_t i = 0; i < 3; ++i) SetEnvironmentVariableW(kNames[i], saved_[i] ? saved_[i]->c_str() : nullptr);
    }
    fs::path root(const wchar_t* name) const { return scratch.path() / name; }
    fs::path edgeUnder(const wchar_t* name) const {
        return root(name) / "Microsoft" / "Edge" / "Application" / "msedge.exe";
    }
    // Installs the test child as msedge.exe under the given folder variable.
    fs::path installEdge(const wchar_t* name) const {
        fs::create_directories(edgeUnder(name).parent_path());
        fs::copy_file(childExe(), edgeUnder(name), fs::copy_options::overwrite_existing);
        return edgeUnder(name);
    }

    static constexpr const wchar_t* kNames[3] = {L"ProgramFiles(x86)", L"ProgramFiles", L"LOCALAPPDATA"};
    ScratchFolder scratch;
    ScratchFolder data;
    std::vector<std::optional<std::wstring>> saved_;
};

}  // namespace

TEST_F(EdgeFolders, LooksInTheThreeFoldersInOrder) {
    EXPECT_TRUE(edgePath().empty());
    auto local = installEdge(L"LOCALAPPDATA");
    EXPECT_EQ(edgePath(), local);  // installed for the user alone: found in the third place
    auto wide = installEdge(L"ProgramFiles");
    EXPECT_EQ(edgePath(), wide);
    auto x86 = installEdge(L"ProgramFiles(x86)");
    EXPECT_EQ(edgePath(), x86);
    SetEnvironmentVariableW(L"ProgramFiles(x86)", L"");  // empty counts as unset
    EXPECT_EQ(edgePath(), wide);
}

TEST_F(EdgeFolders, AppWindowCommandHasTheSevenArguments) {
    const std::string address = "http://127.0.0.1:47321/?ticket=" + std::string(32, '1');
    EXPECT_EQ(edgeCmd(address).error(), "Microsoft Edge не найден");
    auto edge = installEdge(L"ProgramFiles");
    auto cmd = edgeCmd(address);
    ASSERT_TRUE(cmd) << cmd.error();
    EXPECT_EQ(*cmd, (std::vector<std::string>{
                        edge.string(),
                        "--app=" + address,
                        "--user-data-dir=" + (data.path() / "window").string(),
                        "--window-size=430,880",
                        "--no-first-run",
                        "--no-default-browser-check",
                        "--disable-features=Translate,msEdgeSidebarV2",
                        "--disable-sync",
                    }));
}

TEST_F(EdgeFolders, WindowFallsBackToEdgeAndReportsItsEnd) {
    auto log = data.path() / "velkora.log";
    ASSERT_TRUE(logOpen(log));
    EXPECT_EQ(runWindow().error(), "Microsoft Edge не найден");
    EXPECT_NE(readFile(log).find(" webview2: WebView2 недоступен\n"), std::string::npos) << readFile(log);
    // The user's text above; the log also keeps the runtime's own code.
    EXPECT_NE(readFile(log).find(" webview2: no web view runtime: 0x80070002\n"), std::string::npos) << readFile(log);

    auto edge = installEdge(L"ProgramFiles");
    EXPECT_TRUE(runWindow());  // Edge closed normally
    auto args = readFile(edge.parent_path() / "args.txt");
    // Edge's command line is every user's to read: it holds a one-use ticket of
    // this process, never the key.
    const std::string app = args.substr(0, args.find('\0')), prefix = "--app=http://127.0.0.1:47321/?ticket=";
    ASSERT_TRUE(app.starts_with(prefix)) << app;
    EXPECT_EQ(app.size(), prefix.size() + 32) << app;
    EXPECT_TRUE(launchTickets().redeem(app.substr(prefix.size()))) << "a ticket this process's server takes";
    {
        std::ofstream(edge.parent_path() / "status") << "3";
    }
    EXPECT_EQ(runWindow().error(), "exit status 3");
    logOpen("");  // back to standard error, so the folder can go
}

TEST(WindowShowHook, CallsTheHookOnlyOnceItIsSet) {
    int calls = 0;
    EXPECT_FALSE(callShowHook());
    setShowHook([&] { ++calls; });
    EXPECT_TRUE(callShowHook());
    EXPECT_EQ(calls, 1);
    setShowHook(nullptr);
}

namespace {

// A window of an ordinary overlapped style, as the web view host creates it, with
// a procedure that records the messages subclassProc hands on.
struct Recorded {
    static inline std::vector<UINT> messages;
    static LRESULT CALLBACK proc(HWND h, UINT m, WPARAM w, LPARAM l) {
        messages.push_back(m);
        return DefWindowProcW(h, m, w, l);
    }
};

HWND overlappedWindow(int width, int height) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = Recorded::proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"VelkoraFramelessTest";
    RegisterClassW(&wc);
    HWND w = CreateWindowExW(0, wc.lpszClassName, L"VELKORA VPN", WS_OVERLAPPEDWINDOW, 50, 50, width, height, nullptr,
                             nullptr, wc.hInstance, nullptr);
    ShowWindow(w, SW_SHOW);
    return w;
}

SIZE sizeOf(const RECT& r) { return {r.right - r.left, r.bottom - r.top}; }
RECT windowRect(HWND w) {
    RECT r{};
    GetWindowRect(w, &r);
    return r;
}
RECT clientOnScreen(HWND w) {
    RECT r{};
    GetClientRect(w, &r);
    MapWindowPoints(w, nullptr, reinterpret_cast<POINT*>(&r), 2);
    return r;
}

}  // namespace

TEST(HostWindow, FramelessUntilMaximised) {
    HWND w = overlappedWindow(410, 840);
    // What a maximised window of the same style gets without our frame handling.
    HWND reference = overlappedWindow(410, 840);
    SetWindowLongPtrW(reference, GWL_STYLE, 0x920F0000);
    SetWindowPos(reference, nullptr, 0, 0, 0, 0, 0x27);
    ShowWindow(reference, SW_MAXIMIZE);

    makeFrameless(w);
    makeFrameless(w);  // twice must not loop the procedure into itself
    // The system keeps WS_CLIPSIBLINGS on every top-level window whatever it is given.
    EXPECT_EQ(static_cast<DWORD>(GetWindowLongPtrW(w, GWL_STYLE)) & ~DWORD{WS_CLIPSIBLINGS}, 0x920F0000u);
    EXPECT_EQ(GetWindowLongPtrW(w, GWL_STYLE) & (WS_CAPTION | WS_BORDER), 0);
    RECT client = clientOnScreen(w), outer = windowRect(w);
    EXPECT_EQ(sizeOf(outer).cx, 410);
    EXPECT_EQ(sizeOf(outer).cy, 840);
    EXPECT_TRUE(EqualRect(&client, &outer)) << "the whole window is client area";

    ShowWindow(w, SW_MAXIMIZE);
    ASSERT_TRUE(IsZoomed(w));
    client = clientOnScreen(w);
    RECT maximised = clientOnScreen(reference);
    EXPECT_TRUE(EqualRect(&client, &maximised)) << "the normal maximised client area";
    outer = windowRect(w);
    EXPECT_LT(sizeOf(client).cx, sizeOf(outer).cx) << "the frame lies past the screen's edges";

    ShowWindow(w, SW_RESTORE);
    client = clientOnScreen(w);
    outer = windowRect(w);
    EXPECT_TRUE(EqualRect(&client, &outer));

    // Everything else reaches the window's own procedure.
    Recorded::messages.clear();
    SendMessageW(w, WM_APP + 5, 0, 0);
    EXPECT_EQ(Recorded::messages, std::vector<UINT>{WM_APP + 5});
    DestroyWindow(w);
    DestroyWindow(reference);
}

TEST(HostWindow, PageFunctionsActOnTheWindow) {
    HWND w = overlappedWindow(410, 840);
    makeFrameless(w);
    auto sent = [&](const char* binding, const char* args) {
        Recorded::messages.clear();
        windowAction(w, binding, args);
        return std::count(Recorded::messages.begin(), Recorded::messages.end(), WM_NCLBUTTONDOWN);
    };
    // Outside the eight edge and corner codes, and malformed calls: no sizing loop.
    for (const char* args : {"[9]", "[18]", "[1]", "[]", "[\"13\"]", "[13.5]", "{}", "not json"})
        EXPECT_EQ(sent("velkoraResize", args), 0) << args;

    windowAction(w, "velkoraMin", "[]");
    EXPECT_TRUE(IsIconic(w));
    showMain(w);
    EXPECT_FALSE(IsIconic(w));
    windowAction(w, "velkoraHide", "[]");
    EXPECT_FALSE(IsWindowVisible(w));
    // The show hook's message brings a hidden window back, shown and in front.
    SendMessageW(w, kShowMainMessage, 0, 0);
    EXPECT_TRUE(IsWindowVisible(w));
    EXPECT_EQ(GetForegroundWindow(), w);

    windowAction(w, "velkoraClose", "[]");
    MSG msg;
    EXPECT_TRUE(PeekMessageW(&msg, w, WM_CLOSE, WM_CLOSE, PM_REMOVE)) << "closing is a posted WM_CLOSE";
    DestroyWindow(w);
}
