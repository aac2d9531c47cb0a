// The window fallbacks on Windows: where Edge is looked for, how it is started,
// and what its end means for the program.
#include <gtest/gtest.h>

#include "app/log.hpp"
#include "desktop/window_host.hpp"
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
    EXPECT_EQ(edgeCmd().error(), "Microsoft Edge не найден");
    auto edge = installEdge(L"ProgramFiles");
    auto cmd = edgeCmd();
    ASSERT_TRUE(cmd) << cmd.error();
    EXPECT_EQ(*cmd, (std::vector<std::string>{
                        edge.string(),
                        "--app=http://127.0.0.1:47321/",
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

    auto edge = installEdge(L"ProgramFiles");
    EXPECT_TRUE(runWindow());  // Edge closed normally
    auto args = readFile(edge.parent_path() / "args.txt");
    EXPECT_EQ(args.substr(0, args.find('\0')), "--app=http://127.0.0.1:47321/");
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
