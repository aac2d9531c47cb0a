#include "platform/private_file.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/support/temp_dir.hpp"

namespace velkora::platform {
namespace {

namespace fs = std::filesystem;

// Readers see the old contents or the new, never an empty or partial file, and
// nothing but the file is left in the folder.
TEST(PrivateFile, ReplacesWholeWhileReadersWatch) {
    test::TempDir dir("private");
    auto file = dir / "record.txt";
    const std::string a(64 * 1024, 'a'), b = "1\nuser:8080\n<local>\n";
    ASSERT_TRUE(writePrivateFile(file, a));
    std::atomic<bool> done{false};
    std::atomic<int> torn{0}, reads{0};
#ifndef _WIN32
    // (Windows cannot replace a file that a reader holds open: no reader there.)
    std::thread reader([&] {
        while (!done) {
            auto text = test::readFile(file);
            if (text != a && text != b) ++torn;
            ++reads;
        }
    });
#endif
    int failed = 0;
    for (int i = 0; i < 300; ++i) failed += !writePrivateFile(file, i % 2 ? a : b);
    done = true;
#ifndef _WIN32
    reader.join();
#endif
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(torn.load(), 0) << "of " << reads.load() << " reads";
    EXPECT_EQ(test::readFile(file), a);
#ifndef _WIN32  // Windows has no mode bits
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST(PrivateFile, FailureLeavesTheOldFile) {
    test::TempDir dir("private");
    auto file = dir / "record.txt";
    ASSERT_TRUE(writePrivateFile(file, "old"));
    // A folder in the file's place cannot be replaced by a file.
    auto blocked = dir / "folder";
    fs::create_directories(blocked / "inside");
    auto r = writePrivateFile(blocked, "new");
    EXPECT_FALSE(r);
    EXPECT_TRUE(fs::is_directory(blocked / "inside"));
    EXPECT_FALSE(writePrivateFile(dir / "missing" / "x", "new"));
    EXPECT_EQ(test::readFile(file), "old");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
}

}  // namespace
}  // namespace velkora::platform
