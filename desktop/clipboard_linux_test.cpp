// The Linux clipboard through stand-in helpers on PATH, and the real xclip when a
// display is there.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "desktop/clipboard.hpp"
#include "tests/support/temp_dir.hpp"

namespace velkora {
namespace {

namespace fs = std::filesystem;

// Puts a temporary folder first on PATH, so a script named xclip there is found before a real one.
// WAYLAND_DISPLAY is unset because otherwise the code could choose the wl-clipboard tools and
// bypass the script.
class ClipboardHelpers : public ::testing::Test {
protected:
    void SetUp() override {
        oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
        if (const char* w = std::getenv("WAYLAND_DISPLAY")) oldWayland = w;
        unsetenv("WAYLAND_DISPLAY");
        setenv("PATH", (dir.path().string() + ":" + oldPath).c_str(), 1);
    }
    void TearDown() override {
        setenv("PATH", oldPath.c_str(), 1);
        if (!oldWayland.empty()) setenv("WAYLAND_DISPLAY", oldWayland.c_str(), 1);
    }
    void fakeXclip(const std::string& body) {
        auto p = dir / "xclip";
        // The temporary stream closes at the end of this statement; Linux refuses to execute a
        // file that is still open for writing.
        std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(p, fs::perms::owner_all);
    }
    std::string read(const fs::path& p) { return test::readFile(p); }

    test::TempDir dir{"clip"};
    std::string oldPath, oldWayland;
};

TEST_F(ClipboardHelpers, ReadsTrimmedUtf8Text) {
    // The script records its arguments and prints padded text, so one call shows both the command
    // line and the trimming.
    fakeXclip("echo \"$@\" > " + (dir / "args").string() + "; printf '  Код VL-42\\n'");
    EXPECT_EQ(clipboardGet(), "Код VL-42");
    EXPECT_EQ(read(dir / "args"), "-selection clipboard -o\n");
}

TEST_F(ClipboardHelpers, FailureOrNoHelperReadsEmpty) {
    // Text is printed before the failure, proving that output from a non-zero exit is discarded.
    fakeXclip("echo text; exit 1");
    EXPECT_EQ(clipboardGet(), "");
    fs::remove(dir / "xclip");
    // Removing the script is not enough, since the old PATH may hold a real xclip.
    setenv("PATH", dir.path().c_str(), 1);  // no xclip anywhere
    EXPECT_EQ(clipboardGet(), "");
    clipboardSet("ignored");  // and nothing breaks
}

TEST_F(ClipboardHelpers, HungHelperIsCutOff) {
    // With exec the sleep replaces the shell, so the process being cut off is the sleeper itself
    // and not its parent.
    fakeXclip("exec sleep 30");
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(clipboardGet(), "");
    clipboardSet("x");
    // Two calls at 2 seconds each take about 4; 15 leaves room for a slow machine yet stays below
    // a single 30-second sleep.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(15));
}

TEST_F(ClipboardHelpers, WritesTheTextAsStandardInput) {
    // cat ends only when its input does, so this also needs standard input to be closed after the
    // text.
    fakeXclip("echo \"$@\" > " + (dir / "args").string() + "; cat > " + (dir / "in").string());
    clipboardSet("Привет, мир");
    EXPECT_EQ(read(dir / "in"), "Привет, мир");
    EXPECT_EQ(read(dir / "args"), "-selection clipboard -i\n");
}

// Needs an X display; tests/integration runs it under xvfb-run with VELKORA_REQUIRE_DISPLAY=1.
TEST(ClipboardX11, RoundTripsNonLatinText) {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) {
        // Where a display is promised, a missing one must fail, or the test could be skipped
        // unnoticed.
        if (std::getenv("VELKORA_REQUIRE_DISPLAY")) FAIL() << "no display";
        GTEST_SKIP() << "no X display";
    }
    // Writing passes the spaces and line break on; they are removed when reading.
    clipboardSet("  Вход: VL-7Ж9 ✓ \n");
    EXPECT_EQ(clipboardGet(), "Вход: VL-7Ж9 ✓");
}

}  // namespace
}  // namespace velkora
