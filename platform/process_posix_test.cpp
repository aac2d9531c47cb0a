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
#include "tests/support/processes.hpp"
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

bool stillRunning(long pid) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

}  // namespace

// The rest of the contract is in process_contract_test.cpp.
TEST(Process, StartFailuresAreErrorsNamingTheCulprit) {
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

TEST(Process, RunHelperCollectsOnlyStandardOutput) {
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

TEST(Process, FindOnPathTakesAPathAsItIs) {
    EXPECT_EQ(findOnPath("/bin/sh"), fs::path("/bin/sh"));
}
