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

// The hard cases are backslashes next to quotes: the parser reads backslashes as escapes only when
// a quote follows. So `C:\VELKORA VPN\`, quoted for its space, needs its last backslash doubled,
// or that backslash would escape the closing quote. The empty argument must be written as a quoted
// pair, or it would vanish and shift those after it.
const std::vector<std::string> kAwkwardArguments = {
    "plain", "", "two words", "C:\\VELKORA VPN\\", "ends\\", "say \"hi\"", "a\\\"b", "a\\\\\"b c",
    "\"", "\\", "\\\\server\\share\\", "tab\there", "Привет, мир", "--app=http://127.0.0.1:47321/",
};

// Waits up to `waitMs` and returns as soon as the process ends. Opening alone proves nothing,
// since an ended process can still be opened while someone holds a handle to it.
bool processGone(DWORD pid, DWORD waitMs) {
    HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (!h) return true;  // no such process any more
    bool gone = WaitForSingleObject(h, waitMs) == WAIT_OBJECT_0;
    CloseHandle(h);
    return gone;
}

}  // namespace

TEST(WinCommandLine, SystemParserGivesBackEveryArgument) {
    // The system parser reads the first word by simpler rules, without backslash escapes, so a
    // plain program path goes there and the awkward arguments follow.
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
    // `string()` converts through the narrow code page in force, `toUtf8` always to UTF-8; they
    // agree on other than ASCII names only when that code page is UTF-8 too.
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
    // The child ends each argument with a zero byte, which no argument can contain, so an empty
    // one still shows as a lone zero. A "\0" literal would append nothing here.
    for (const auto& a : kAwkwardArguments) expected += a + std::string(1, '\0');
    EXPECT_EQ(readFile(opts.outputFile), expected);
}

// The rest of the contract is in process_contract_test.cpp.
TEST(WinProcess, StartsHidden) {
    ScratchFolder dir;
    // `hidden` keeps its default, so this also pins that default.
    SpawnOptions opts;
    opts.outputFile = dir.path() / "child log.txt";
    auto p = spawn({childExe(), "report"}, opts);
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ((*p)->wait(), 7);
    auto text = readFile(opts.outputFile);
    EXPECT_NE(text.find("showwindow=0\n"), std::string::npos) << text;  // SW_HIDE
}

TEST(WinProcess, OnlyTheStandardHandlesAreInherited) {
    ScratchFolder dir;
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    UniqueHandle event(CreateEventW(&sa, TRUE, FALSE, nullptr));
    ASSERT_TRUE(event);
    SpawnOptions opts;
    opts.outputFile = dir.path() / "out.txt";
    // An inherited handle has the same numeric value in the child, so the number is all the child
    // needs to look for it.
    auto value = std::to_string(reinterpret_cast<std::uintptr_t>(event.get()));
    auto p = spawn({childExe(), "probe", value}, opts);
    ASSERT_TRUE(p) << p.error();
    (*p)->wait();
    EXPECT_EQ(readFile(opts.outputFile), "closed\n");
}

// The engine must not outlive the program, however the program ends.
TEST(WinProcessJob, TiedChildDiesWhenTheProgramIsKilled) {
    ScratchFolder dir;
    SpawnOptions opts;
    opts.outputFile = dir.path() / "pid.txt";
    auto parent = spawn({childExe(), "parent"}, opts);
    ASSERT_TRUE(parent) << parent.error();
    std::string pidText;
    // The file may be read before the number is fully written; the newline marks it complete.
    ASSERT_TRUE(eventually([&] { return (pidText = readFile(opts.outputFile)).ends_with("\n"); })) << pidText;
    DWORD pid = std::stoul(pidText);
    EXPECT_FALSE(processGone(pid, 200)) << "the tied child should run while its parent does";
    (*parent)->kill();
    (*parent)->wait();
    // The kill gives the parent no chance to clean up, so the child's end comes from Windows
    // closing the parent's job handle. That may take a moment, hence the long limit.
    EXPECT_TRUE(processGone(pid, 10000));
}

TEST(WinProcessJob, UntiedChildOutlivesThisCall) {
    auto p = spawn({childExe(), "sleep"});
    ASSERT_TRUE(p) << p.error();
    // `p` still holds the process handle, so Windows cannot give this pid to another process
    // during the check.
    EXPECT_FALSE(processGone(static_cast<DWORD>((*p)->pid()), 300));
    (*p)->kill();
}

