#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "embedded/embed_fixture.hpp"

// The fixture holds random bytes with embedded NULs and an odd length, so both
// truncation at a NUL and padding to the section alignment would show.
TEST(Embed, BytesEqualTheSourceFile) {
    std::ifstream in(VELKORA_SOURCE_DIR "/platform/testdata/embed_fixture.bin", std::ios::binary);
    ASSERT_TRUE(in);
    std::string expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(expected.size(), 4105u);
    auto embedded = velkora::embedded::embed_fixture();
    EXPECT_EQ(embedded.size(), expected.size());
    EXPECT_TRUE(embedded == expected);
}
