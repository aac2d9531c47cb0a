#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>

#include "platform/log.hpp"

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
    auto file = std::filesystem::temp_directory_path() / ("velkora-log-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + ".log");
    {
        std::ofstream old(file);
        old << "left from an earlier run\n";
    }
    ASSERT_TRUE(velkora::logOpen(file));
    velkora::log("replacing running build", "123", "with", 1797151262);
    velkora::log("disconnect requested");
    std::ifstream in(file);
    std::stringstream all;
    all << in.rdbuf();
    std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d replacing running build 123 with 1797151262\n)"
                    R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d disconnect requested\n)");
    EXPECT_TRUE(std::regex_match(all.str(), line)) << all.str();
    in.close();  // Windows refuses to delete a file that is still open
    velkora::logOpen("/nonexistent-dir/x.log");  // back to stderr for the other tests
    std::filesystem::remove(file);
}
