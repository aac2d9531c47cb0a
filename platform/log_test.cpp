#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "platform/log.hpp"
#include "tests/support/temp_dir.hpp"

TEST(Log, TimestampIsZeroPaddedLocalTime) {
    std::tm tm{};
    tm.tm_year = 2024 - 1900;
    tm.tm_mon = 2;
    tm.tm_mday = 5;
    tm.tm_hour = 9;
    tm.tm_min = 7;
    tm.tm_sec = 2;
    tm.tm_isdst = -1;
    EXPECT_EQ(velkora::logTimestamp(std::mktime(&tm)), "2024/03/05 09:07:02");
}

TEST(Log, LinesJoinPartsWithSingleSpacesAndFileIsTruncated) {
    velkora::test::TempDir dir("log");
    auto file = dir / "velkora.log";
    velkora::test::writeFile(file, "left from an earlier run\n");
    ASSERT_TRUE(velkora::logOpen(file));
    velkora::log("replacing running build", "123", "with", 1797151262);
    velkora::log("disconnect requested");
    auto all = velkora::test::readFile(file);
    std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d replacing running build 123 with 1797151262\n)"
                    R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d disconnect requested\n)");
    EXPECT_TRUE(std::regex_match(all, line)) << all;
    // Back to stderr for the other tests; this also lets go of the file, which Windows
    // could not delete while open.
    velkora::logOpen("/nonexistent-dir/x.log");
}

// Lines written before the start knows whether the port is its own wait in memory;
// a start that won begins an empty log with them, one that lost adds them to the
// running instance's log and leaves its lines alone.
TEST(Log, HeldLinesGoToAFreshOrAnAppendedLog) {
    velkora::test::TempDir dir("log-held");
    auto file = dir / "velkora.log";
    for (auto how : {velkora::LogStart::Fresh, velkora::LogStart::Append}) {
        velkora::test::writeFile(file, "running instance\n");
        velkora::logHold();
        velkora::log("port busy:", "x");
        EXPECT_EQ(velkora::test::readFile(file), "running instance\n") << "nothing written while held";
        ASSERT_TRUE(velkora::logOpen(file, how));
        velkora::log("after");
        auto all = velkora::test::readFile(file);
        std::string prefix = how == velkora::LogStart::Append ? "running instance\n" : "";
        std::regex line(prefix + R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d port busy: x\n)" +
                        R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d after\n)");
        EXPECT_TRUE(std::regex_match(all, line)) << all;
#ifndef _WIN32
        struct stat st{};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
        velkora::logOpen("/nonexistent-dir/x.log");
    }
}
