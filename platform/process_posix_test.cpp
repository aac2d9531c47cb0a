#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <thread>

#include "platform/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velkora::platform::findOnPath;
using velkora::platform::runHelper;
using velkora::platform::spawn;
using velkora::platform::SpawnOptions;
using velkora::test::readFile;
using velkora::test::TempDir;

namespace {

SpawnOptions tied() {
    SpawnOptions o;
    o.tieToProgram = true;
    return o;
}

// When this binary is started with this variable set it acts as a tiny program
// that starts a tied child, prints its pid and exits at once (before any test runs).
const int tiedHelper = [] {
    if (!std::getenv("VELKORA_TIED_CHILD_HELPER")) return 0;
    auto child = spawn({"sleep", "30"}, tied());
    std::printf("%ld\n", child ? (*child)->pid() : -1L);
    std::fflush(stdout);
    std::_Exit(0);
}();

// True while the pid is a live process (a zombie counts as ended).
bool alive(long pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string all;
    if (!std::getline(stat, all)) return false;
    auto close = all.rfind(')');
    return close != std::string::npos && close + 2 < all.size() && all[close + 2] != 'Z';
}

bool stillRunning(long pid) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

}  // namespace

TEST(Process, SpawnRunsInWorkDirWithNullInputAndOutputToFile) {
    TempDir dir("proc");
    auto out = dir / "out.log";
    {
        std::ofstream old(out);
        old << "old content that must go\n";
    }
    SpawnOptions o;
    o.workDir = dir;
    o.outputFile = out;
    auto p = spawn({"/bin/sh", "-c", "pwd; echo to-stderr >&2; cat; echo end; exit 7"}, o);
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ((*p)->wait(), 7);
    EXPECT_EQ((*p)->wait(), 7);  // repeatable
    EXPECT_EQ(readFile(out), fs::canonical(dir).string() + "\nto-stderr\nend\n");
}

TEST(Process, StartFailuresAreErrorsNamingTheCulprit) {
    auto missing = spawn({"velkora-no-such-program"});
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("velkora-no-such-program"), std::string::npos);

    TempDir dir("proc");
    auto plain = dir / "plain.txt";
    std::ofstream(plain) << "not a program\n";
    fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
    auto notExec = spawn({plain.string()});
    ASSERT_FALSE(notExec);
    EXPECT_NE(notExec.error().find(plain.string()), std::string::npos);
    EXPECT_TRUE(findOnPath(plain.string()).empty());

    SpawnOptions o;
    o.workDir = "/velkora/no/such/dir";
    auto badDir = spawn({"/bin/true"}, o);
    ASSERT_FALSE(badDir);
    EXPECT_NE(badDir.error().find("/velkora/no/such/dir"), std::string::npos);

    o = {};
    o.outputFile = "/velkora/no/such/dir/x.log";
    auto badOut = spawn({"/bin/true"}, o);
    ASSERT_FALSE(badOut);

    EXPECT_FALSE(spawn({}));
}

TEST(Process, KillWhileAnotherThreadWaits) {
    auto p = spawn({"sleep", "30"});
    ASSERT_TRUE(p) << p.error();
    int status = 0;
    std::thread waiter([&] { status = (*p)->wait(); });
    std::this_thread::sleep_for(50ms);
    (*p)->kill();
    waiter.join();
    EXPECT_EQ(status, 128 + SIGKILL);
    (*p)->kill();  // after the end: harmless
    EXPECT_EQ((*p)->wait(), 128 + SIGKILL);
}

TEST(Process, WaitForGivesUpOnARunningChildAndReportsAnEndedOne) {
    auto p = spawn({"sleep", "30"});
    ASSERT_TRUE(p) << p.error();
    EXPECT_FALSE((*p)->waitFor(30ms));
    (*p)->kill();
    EXPECT_EQ((*p)->waitFor(5s), 128 + SIGKILL);
    EXPECT_EQ((*p)->waitFor(0ms), 128 + SIGKILL);  // reaped: the same status again
    auto quick = spawn({"/bin/sh", "-c", "exit 3"});
    ASSERT_TRUE(quick) << quick.error();
    EXPECT_EQ((*quick)->waitFor(5s), 3);
}

TEST(Process, ChildrenGetNoInheritedDescriptors) {
    int sock = ::socket(AF_INET, SOCK_STREAM, 0);  // no close-on-exec, like many libraries' sockets
    ASSERT_GE(sock, 0);
    int high = ::fcntl(sock, F_DUPFD, 200);
    ASSERT_GE(high, 200);
    std::string check = "[ -e /proc/$$/fd/" + std::to_string(high) + " ]";
    auto p = spawn({"/bin/sh", "-c", check});
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ((*p)->wait(), 1);
    auto r = runHelper({"/bin/sh", "-c", check}, "", 5s);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->exitCode, 1);
    ::close(high);
    ::close(sock);
}

TEST(Process, TiedChildOutlivesTheThreadThatAskedForIt) {
    long pid = -1;
    std::unique_ptr<velkora::platform::Process> child;
    std::thread([&] {
        auto p = spawn({"sleep", "30"}, tied());
        if (p) {
            pid = (*p)->pid();
            child = std::move(*p);
        }
    }).join();
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(stillRunning(pid));
    child->kill();
    EXPECT_EQ(child->wait(), 128 + SIGKILL);
}

TEST(Process, TiedChildEndsWithTheProgram) {
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = 0;
    auto r = runHelper({"/usr/bin/env", "VELKORA_TIED_CHILD_HELPER=1", self}, "", 20s);
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->exitCode, 0) << r->output;
    long pid = std::atol(r->output.c_str());
    ASSERT_GT(pid, 0) << r->output;
    auto until = std::chrono::steady_clock::now() + 5s;
    while (alive(pid) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(alive(pid));
}

TEST(Process, RunHelperFeedsInputAndCollectsOutput) {
    std::string input;
    for (int i = 0; input.size() < 3 * 1024 * 1024; ++i) input += "line " + std::to_string(i) + '\0' + "\n";
    auto r = runHelper({"cat"}, input, 20s);
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->timedOut);
    EXPECT_EQ(r->exitCode, 0);
    EXPECT_TRUE(r->output == input);

    auto status = runHelper({"/bin/sh", "-c", "echo -n out; echo err >&2; exit 3"}, "", 5s);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->exitCode, 3);
    EXPECT_EQ(status->output, "out");  // standard error is not collected
}

TEST(Process, RunHelperSurvivesAHelperThatIgnoresItsInput) {
    auto r = runHelper({"true"}, std::string(8 * 1024 * 1024, 'x'), 10s);
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->timedOut);
    EXPECT_EQ(r->exitCode, 0);
}

TEST(Process, RunHelperKillsAHelperPastItsLimit) {
    // What the helper wrote before its time ran out is kept. The limit is the event
    // under test, so it cannot be waited for otherwise; it is long enough that the
    // shell has written its line by then on any machine that runs at all.
    auto r = runHelper({"/bin/sh", "-c", "echo started; exec sleep 30"}, "", 2s);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->timedOut);
    EXPECT_EQ(r->output, "started\n");
}

TEST(Process, RunHelperEndsWithTheHelperNotWithItsOutput) {
    // A background grandchild keeps the output open past the limit; the helper itself ends at once.
    auto r = runHelper({"/bin/sh", "-c", "sleep 4 & echo hi"}, "", 2s);
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->timedOut);
    EXPECT_EQ(r->exitCode, 0);
    EXPECT_EQ(r->output, "hi\n");
}

TEST(Process, FindOnPath) {
    auto sh = findOnPath("sh");
    ASSERT_FALSE(sh.empty());
    EXPECT_TRUE(sh.is_absolute());
    EXPECT_TRUE(findOnPath("velkora-no-such-program").empty());
    EXPECT_TRUE(findOnPath("").empty());
    EXPECT_EQ(findOnPath("/bin/sh"), fs::path("/bin/sh"));
}
