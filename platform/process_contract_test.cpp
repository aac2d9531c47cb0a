// What process.hpp promises, tested once for both systems: each system names the few
// programs the tests start (a shell's commands here, the test child on Windows).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "platform/process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/temp_dir.hpp"
#ifdef _WIN32
#include "platform/win32.hpp"
#include "tests/windows/support.hpp"
#else
#include <signal.h>
#include <unistd.h>

#include "tests/support/processes.hpp"
#endif

namespace velkora::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

#ifdef _WIN32
struct ThisSystem {
    static std::vector<std::string> sleeper() { return {wintest::childExe(), "sleep"}; }
    // Writes "up" and a line feed once it runs, then sleeps.
    static std::vector<std::string> upSleeper() { return {wintest::childExe(), "up-then-sleep"}; }
    // Writes "cwd=<folder>", "stdin=char bytes=<n>" and, on standard error, "stderr too"; exits with 7.
    static std::vector<std::string> reporter() { return {wintest::childExe(), "report"}; }
    // Copies its input to its output, then exits with `code`.
    static std::vector<std::string> echo(int code) { return {wintest::childExe(), "echo", std::to_string(code)}; }
    // Starts a tied sleeper, writes its process id and a line feed, and ends at once.
    static std::vector<std::string> tiedParent() { return {wintest::childExe(), "parent-dies"}; }
    static std::string shown(const fs::path& folder) { return toUtf8(folder.native()); }
    static bool alive(long pid) {
        HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
        if (!h) return false;
        bool running = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
        CloseHandle(h);
        return running;
    }
    static constexpr int kKilled = 1;
    static constexpr const char* kName = "Windows";
    static constexpr const char* kShell = "cmd";
    static constexpr const char* kShellFile = "cmd.exe";
};
#else
// Started with this variable set, this test program is the tied parent: it starts a
// tied child, writes its pid and exits at once, before any test runs.
const int tiedParentRole = [] {
    // Runs during static initialisation, before main, so the test framework never starts in the
    // tied parent. An ordinary run finds the variable unset and goes on.
    if (!std::getenv("VELKORA_TIED_CHILD_HELPER")) return 0;
    SpawnOptions o;
    o.tieToProgram = true;
    auto child = spawn({"sleep", "30"}, o);
    // A failed start prints -1, which the test's check for a positive pid turns into a failure.
    std::printf("%ld\n", child ? (*child)->pid() : -1L);
    // _Exit need not flush stdio, and output to a file is buffered, so without this the pid could
    // be lost.
    std::fflush(stdout);
    std::_Exit(0);
}();

struct ThisSystem {
    static std::vector<std::string> sleeper() { return {"sleep", "30"}; }
    static std::vector<std::string> upSleeper() { return {"/bin/sh", "-c", "echo up; exec sleep 30"}; }
    static std::vector<std::string> reporter() {
        return {"/bin/sh", "-c",
                "echo \"cwd=$(pwd -P)\"; echo \"stdin=char bytes=$(wc -c | tr -d ' ')\"; echo 'stderr too' >&2; exit 7"};
    }
    static std::vector<std::string> echo(int code) { return {"/bin/sh", "-c", "cat; exit " + std::to_string(code)}; }
    static std::vector<std::string> tiedParent() {
        return {"/usr/bin/env", "VELKORA_TIED_CHILD_HELPER=1", fs::read_symlink("/proc/self/exe").string()};
    }
    static std::string shown(const fs::path& folder) { return fs::canonical(folder).string(); }
    static bool alive(long pid) { return test::processAlive(pid); }
    static constexpr int kKilled = 128 + SIGKILL;
    static constexpr const char* kName = "Posix";
    static constexpr const char* kShell = "sh";
    static constexpr const char* kShellFile = "sh";
};
#endif

template <class System>
class ProcessContract : public ::testing::Test {};
using Systems = ::testing::Types<ThisSystem>;
struct SystemName {
    template <class System>
    static std::string GetName(int) {
        return System::kName;
    }
};
TYPED_TEST_SUITE(ProcessContract, Systems, SystemName);

// A folder whose name holds a space and Cyrillic letters.
struct Scratch : test::TempDir {
    Scratch() : TempDir("тест ") {}
};

// A sleeper that has said it runs. Under Wine a child ended before it is up can leave its
// console host behind, holding the test runner's output open until the runner gives up.
template <class System>
std::unique_ptr<Process> runningSleeper(const Scratch& dir) {
    SpawnOptions o;
    o.outputFile = dir / "sleeper.txt";
    auto p = spawn(System::upSleeper(), o);
    if (!p) {
        ADD_FAILURE() << p.error();
        return nullptr;
    }
    if (!test::eventually([&] { return test::readFile(o.outputFile) == "up\n"; }, 60s))
        ADD_FAILURE() << "the sleeper never said it runs";
    return std::move(*p);
}

TYPED_TEST(ProcessContract, RunsInItsFolderWithNoInputAndBothOutputsInTheFile) {
    Scratch dir;
    SpawnOptions o;
    o.workDir = dir.path();
    o.outputFile = dir / "child log.txt";
    // The temporary stream closes at the end of the statement, so the old line is in the file
    // before the child starts.
    std::ofstream(o.outputFile) << "left over from the last run, longer than what the child writes\n";
    auto p = spawn(TypeParam::reporter(), o);
    ASSERT_TRUE(p) << p.error();
    EXPECT_GT((*p)->pid(), 0);
    EXPECT_EQ((*p)->wait(), 7);
    EXPECT_EQ((*p)->wait(), 7);  // asked again: the same status
    auto text = test::readFile(o.outputFile);
    EXPECT_NE(text.find("cwd=" + TypeParam::shown(dir.path()) + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("stdin=char bytes=0\n"), std::string::npos) << text;
    EXPECT_NE(text.find("stderr too\n"), std::string::npos) << text;
    // Output that was merely appended would leave the old line at the top.
    EXPECT_EQ(text.find("left over"), std::string::npos) << text;
}

TYPED_TEST(ProcessContract, KillEndsTheChildWhileAnotherThreadWaitsAndIsHarmlessAfterwards) {
    Scratch dir;
    auto p = runningSleeper<TypeParam>(dir);
    ASSERT_TRUE(p);
    int status = 0;
    std::thread waiter([&] { status = p->wait(); });
    p->kill();
    waiter.join();
    EXPECT_EQ(status, TypeParam::kKilled);
    p->kill();
    EXPECT_EQ(p->wait(), TypeParam::kKilled);
}

TYPED_TEST(ProcessContract, WaitForGivesUpOnARunningChildAndReportsAnEndedOne) {
    Scratch dir;
    auto p = runningSleeper<TypeParam>(dir);
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->waitFor(30ms));
    p->kill();
    EXPECT_EQ(p->waitFor(5s), TypeParam::kKilled);
    EXPECT_EQ(p->waitFor(0ms), TypeParam::kKilled);  // the same status again
    auto quick = spawn(TypeParam::echo(3));
    ASSERT_TRUE(quick) << quick.error();
    EXPECT_EQ((*quick)->waitFor(5s), 3);
}

TYPED_TEST(ProcessContract, StartFailuresAreErrorsNamingTheCulprit) {
    Scratch dir;
    auto unknown = spawn({"velkora-no-such-program"});
    ASSERT_FALSE(unknown);
    EXPECT_TRUE(unknown.error().starts_with("velkora-no-such-program: ")) << unknown.error();
    auto inFolder = (dir / "no such program").string();
    // A path with a separator skips the PATH lookup, so here the failure comes from the start
    // itself.
    auto missing = spawn({inFolder});
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find(inFolder), std::string::npos) << missing.error();
    EXPECT_FALSE(spawn({}));

    SpawnOptions o;
    o.outputFile = dir / "no such folder" / "log.txt";
    EXPECT_FALSE(spawn(TypeParam::reporter(), o));
    // Cleared, so that the working folder is the only fault left.
    o = {};
    o.workDir = dir / "no such folder";
    EXPECT_FALSE(spawn(TypeParam::reporter(), o));
}

TYPED_TEST(ProcessContract, RunHelperFeedsInputAndCollectsOutputAndStatus) {
    std::string input;  // more than any pipe buffer, both ways
    // Sending everything before reading would deadlock, since the echo stops reading once its own
    // output is full. The zero byte in each line catches code that treats the data as a terminated
    // string.
    for (int i = 0; input.size() < 3 * 1024 * 1024; ++i) input += "line " + std::to_string(i) + '\0' + "\n";
    // Non-ASCII letters, CRLF and a missing last line feed would show up any text conversion.
    input += "Ёж\r\nend";
    auto r = runHelper(TypeParam::echo(5), input, 60s);
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->timedOut);
    EXPECT_EQ(r->exitCode, 5);
    // Compared as a bool so that a mismatch prints two sizes, not megabytes of text.
    EXPECT_TRUE(r->output == input) << r->output.size() << " bytes of " << input.size();
}

TYPED_TEST(ProcessContract, RunHelperKillsAHelperPastItsLimit) {
    auto r = runHelper(TypeParam::sleeper(), "", 300ms);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->timedOut);
    EXPECT_NE(r->exitCode, 0);
    EXPECT_FALSE(runHelper({"velkora-no-such-program"}, "", 5s));
}

TYPED_TEST(ProcessContract, FindsProgramsOnThePathOnly) {
    auto shell = findOnPath(TypeParam::kShell);
    ASSERT_FALSE(shell.empty());
    EXPECT_TRUE(shell.is_absolute());
    EXPECT_EQ(shell.filename(), TypeParam::kShellFile);
    EXPECT_TRUE(findOnPath("velkora-no-such-program").empty());
    EXPECT_TRUE(findOnPath("").empty());
}

// The engine must not outlive the program, even one that ends right after starting it.
TYPED_TEST(ProcessContract, TiedChildEndsWithTheProgram) {
    Scratch dir;
    SpawnOptions o;
    o.outputFile = dir / "pid.txt";
    auto parent = spawn(TypeParam::tiedParent(), o);
    ASSERT_TRUE(parent) << parent.error();
    (*parent)->wait();
    auto pidText = test::readFile(o.outputFile);
    // The line feed shows that the whole number was written, not only its first digits.
    ASSERT_TRUE(pidText.ends_with("\n")) << pidText;
    long pid = std::atol(pidText.c_str());
    ASSERT_GT(pid, 0) << pidText;
    // On POSIX the child would sleep for 30 seconds, so an end within 10 is not its normal one.
    auto until = std::chrono::steady_clock::now() + 10s;
    while (TypeParam::alive(pid) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(TypeParam::alive(pid));
}

}  // namespace
}  // namespace velkora::platform
