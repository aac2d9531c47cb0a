// Child processes on Windows, seen from inside the child (tests/windows/child.cpp).
#include <gtest/gtest.h>

#include <windows.h>

#include <shellapi.h>

#include "platform/command_line.hpp"
#include "platform/process.hpp"
#include "platform/win32.hpp"
#include "tests/windows/support.hpp"

using namespace velkora::platform;
using namespace velkora::wintest;

namespace {

const std::vector<std::string> kAwkwardArguments = {
    "plain", "", "two words", "C:\\VELKORA VPN\\", "ends\\", "say \"hi\"", "a\\\"b", "a\\\\\"b c",
    "\"", "\\", "\\\\server\\share\\", "tab\there", "Привет, мир", "--app=http://127.0.0.1:47321/",
};

bool processGone(DWORD pid, DWORD waitMs) {
    HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (!h) return true;  // no such process any more
    bool gone = WaitForSingleObject(h, waitMs) == WAIT_OBJECT_0;
    CloseHandle(h);
    return gone;
}

}  // namespace

TEST(WinCommandLine, SystemParserGivesBackEveryArgument) {
    std::vector<std::string> argv = {"C:\\Program Files\\x.exe"};
    argv.insert(argv.end(), kAwkwardArguments.begin(), kAwkwardArguments.end());
    int argc = 0;
    wchar_t** parsed = CommandLineToArgvW(toWide(windowsCommandLine(argv)).c_str(), &argc);
    ASSERT_NE(parsed, nullptr);
    ASSERT_EQ(static_cast<std::size_t>(argc), argv.size());
    for (int i = 0; i < argc; ++i) EXPECT_EQ(toUtf8(parsed[i]), argv[i]) << i;
    LocalFree(parsed);
}

// The narrow form of a path is UTF-8, so paths from folders with non-Latin names
// survive the trip through an argument vector.
TEST(WinProcess, NarrowPathsAreUtf8) {
    ScratchFolder dir;
    EXPECT_EQ(dir.path().string(), toUtf8(dir.path().native()));
}

TEST(WinProcess, ChildReceivesArgumentsExactly) {
    ScratchFolder dir;
    std::vector<std::string> argv = {childExe(), "args"};
    argv.insert(argv.end(), kAwkwardArguments.begin(), kAwkwardArguments.end());
    SpawnOptions opts;
    opts.outputFile = dir.path() / "out.txt";
    auto p = spawn(argv, opts);
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ((*p)->wait(), 0);
    std::string expected;
    for (const auto& a : kAwkwardArguments) expected += a + std::string(1, '\0');
    EXPECT_EQ(readFile(opts.outputFile), expected);
}

TEST(WinProcess, HiddenWithNullInputAndOutputInTheFile) {
    ScratchFolder dir;
    auto log = dir.path() / "child log.txt";
    {
        std::ofstream old(log);
        old << "left over from the last run, longer than what the child writes\n";
    }
    SpawnOptions opts;
    opts.outputFile = log;
    opts.workDir = dir.path();
    auto p = spawn({childExe(), "report"}, opts);
    ASSERT_TRUE(p) << p.error();
    EXPECT_GT((*p)->pid(), 0);
    EXPECT_EQ((*p)->wait(), 7);
    auto text = readFile(log);
    EXPECT_NE(text.find("showwindow=0\n"), std::string::npos) << text;  // SW_HIDE
    EXPECT_NE(text.find("stdin=char bytes=0\n"), std::string::npos) << text;
    EXPECT_NE(text.find("cwd=" + toUtf8(dir.path().native()) + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("stderr too\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("left over"), std::string::npos) << text;
}

TEST(WinProcess, OnlyTheStandardHandlesAreInherited) {
    ScratchFolder dir;
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    UniqueHandle event(CreateEventW(&sa, TRUE, FALSE, nullptr));
    ASSERT_TRUE(event);
    SpawnOptions opts;
    opts.outputFile = dir.path() / "out.txt";
    auto value = std::to_string(reinterpret_cast<std::uintptr_t>(event.get()));
    auto p = spawn({childExe(), "probe", value}, opts);
    ASSERT_TRUE(p) << p.error();
    (*p)->wait();
    EXPECT_EQ(readFile(opts.outputFile), "closed\n");
}

TEST(WinProcess, KillEndsTheChildAndIsHarmlessAfterwards) {
    auto p = spawn({childExe(), "sleep"});
    ASSERT_TRUE(p) << p.error();
    (*p)->kill();
    EXPECT_EQ((*p)->wait(), 1);
    (*p)->kill();
    EXPECT_EQ((*p)->wait(), 1);
}

TEST(WinProcess, WaitForGivesUpOnARunningChildAndReportsAnEndedOne) {
    auto p = spawn({childExe(), "sleep"});
    ASSERT_TRUE(p) << p.error();
    EXPECT_FALSE((*p)->waitFor(std::chrono::milliseconds(30)));
    (*p)->kill();
    EXPECT_EQ((*p)->waitFor(std::chrono::seconds(5)), 1);
}

TEST(WinProcess, MissingProgramIsAnError) {
    ScratchFolder dir;
    auto exe = (dir.path() / "no such.exe").string();
    auto missing = spawn({exe});
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with(exe + ": ")) << missing.error();
    auto unknown = spawn({"velkora-no-such-program"});
    ASSERT_FALSE(unknown);
    EXPECT_TRUE(unknown.error().starts_with("velkora-no-such-program: ")) << unknown.error();
    EXPECT_FALSE(spawn({}));
    SpawnOptions opts;
    opts.outputFile = dir.path() / "no such folder" / "log.txt";
    EXPECT_FALSE(spawn({childExe(), "report"}, opts));
}

TEST(WinProcess, FindsProgramsOnThePathOnly) {
    auto cmd = findOnPath("cmd");
    ASSERT_FALSE(cmd.empty());
    EXPECT_TRUE(cmd.is_absolute());
    EXPECT_EQ(cmd.filename(), "cmd.exe");
    EXPECT_TRUE(findOnPath("velkora-no-such-program").empty());
}

// The engine must not outlive the program, however the program ends.
TEST(WinProcessJob, TiedChildDiesWhenTheProgramIsKilled) {
    ScratchFolder dir;
    SpawnOptions opts;
    opts.outputFile = dir.path() / "pid.txt";
    auto parent = spawn({childExe(), "parent"}, opts);
    ASSERT_TRUE(parent) << parent.error();
    std::string pidText;
    ASSERT_TRUE(eventually([&] { return (pidText = readFile(opts.outputFile)).ends_with("\n"); })) << pidText;
    DWORD pid = std::stoul(pidText);
    EXPECT_FALSE(processGone(pid, 200)) << "the tied child should run while its parent does";
    (*parent)->kill();
    (*parent)->wait();
    EXPECT_TRUE(processGone(pid, 10000));
}

TEST(WinProcessJob, TiedChildDiesWhenTheProgramEndsRightAfterStartingIt) {
    ScratchFolder dir;
    SpawnOptions opts;
    opts.outputFile = dir.path() / "pid.txt";
    auto parent = spawn({childExe(), "parent-dies"}, opts);
    ASSERT_TRUE(parent) << parent.error();
    (*parent)->wait();
    auto pidText = readFile(opts.outputFile);
    ASSERT_TRUE(pidText.ends_with("\n")) << pidText;
    EXPECT_TRUE(processGone(std::stoul(pidText), 10000));
}

TEST(WinProcessJob, UntiedChildOutlivesThisCall) {
    auto p = spawn({childExe(), "sleep"});
    ASSERT_TRUE(p) << p.error();
    EXPECT_FALSE(processGone(static_cast<DWORD>((*p)->pid()), 300));
    (*p)->kill();
}

TEST(WinRunHelper, FeedsInputCollectsOutputAndExitStatus) {
    std::string big(3 * 1024 * 1024, 'x');  // more than any pipe buffer, both ways
    big += "Ёж\r\nend";
    auto r = runHelper({childExe(), "echo", "5"}, big, std::chrono::seconds(60));
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->timedOut);
    EXPECT_EQ(r->exitCode, 5);
    EXPECT_TRUE(r->output == big);
}

TEST(WinRunHelper, OverrunningHelperIsKilled) {
    auto r = runHelper({childExe(), "sleep"}, "", std::chrono::milliseconds(300));
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->timedOut);
    EXPECT_NE(r->exitCode, 0);
}

TEST(WinRunHelper, MissingHelperIsAnError) {
    EXPECT_FALSE(runHelper({"velkora-no-such-program"}, "", std::chrono::seconds(5)));
}
