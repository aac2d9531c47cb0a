// The end of the user's session reaches a program that has no console.
#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "platform/win32.hpp"
#include "tests/windows/support.hpp"

using namespace velkora::platform;
using namespace velkora::wintest;

TEST(WinSignals, SessionEndStopsTheProgramButAQueryDoesNot) {
    ScratchFolder dir;
    SpawnOptions opts;
    opts.outputFile = dir.path() / "out.txt";
    auto child = spawn({childExe(), "signals"}, opts);
    ASSERT_TRUE(child) << child.error();
    // A child left behind by a failed check would hold the test's output open until
    // the runner's time limit; it ends with the test, whichever way the test ends.
    struct EndsWithTest {
        Process& p;
        ~EndsWithTest() { p.kill(); }
    } endsWithTest{**child};
    // Under a loaded machine a Wine process can take many seconds to start: first its
    // word that it is ready, then the window, which its own thread makes meanwhile.
    ASSERT_TRUE(eventually([&] { return readFile(opts.outputFile) == "ready\n"; }, std::chrono::seconds(60)));
    HWND window = nullptr;
    ASSERT_TRUE(eventually([&] { return (window = sessionWindowOf(static_cast<DWORD>((*child)->pid()))) != nullptr; }));
    EXPECT_FALSE(IsWindowVisible(window));

    DWORD_PTR answer = 0;
    ASSERT_TRUE(SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, 0, SMTO_ABORTIFHUNG, 10000, &answer));
    EXPECT_EQ(answer, TRUE);  // the log-off may go ahead
    ASSERT_TRUE(SendMessageTimeoutW(window, WM_ENDSESSION, FALSE, 0, SMTO_ABORTIFHUNG, 10000, &answer));  // cancelled
    EXPECT_EQ(readFile(opts.outputFile), "ready\n");

    SendMessageTimeoutW(window, WM_ENDSESSION, TRUE, 0, SMTO_ABORTIFHUNG, 10000, &answer);
    EXPECT_EQ((*child)->wait(), 0);
    EXPECT_EQ(readFile(opts.outputFile), "ready\nstopped\n");
}
