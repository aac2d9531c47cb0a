/*
 * Checks the digests of fixed texts against known values, then file streaming against hashing the
 * same bytes in memory.
 */
#include "platform/sha256.hpp"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace velkora::platform {
namespace {

TEST(Sha256, KnownDigestsWholeAndInPieces) {
    EXPECT_EQ(toHex(*sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(toHex(*sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    Sha256 pieces;
    for (int i = 0; i < 1000000; ++i) pieces.update("a");
    EXPECT_EQ(toHex(*pieces.finish()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha256, FileMatchesTheSameBytesInMemory) {
    test::TempDir dir("sha256");
    auto file = dir / "velkora-sha256-test.bin";
    // Three full 1 MiB reads, so the end shows only in a fourth that returns nothing.
    std::string bytes(3 << 20, '\0');
    // i * 31 alone repeats every 256 bytes; the shifted term adds 128 from one 1 MiB block to the
    // next, so neighbouring blocks differ.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 + (i >> 13));
    ASSERT_TRUE(test::writeFile(file, bytes));
    auto fromFile = sha256File(file);
    ASSERT_TRUE(fromFile.has_value()) << fromFile.error();
    EXPECT_EQ(*fromFile, *sha256(bytes));
    // The same path now serves as the missing file.
    std::filesystem::remove(file);

    auto missing = sha256File(file);
    ASSERT_FALSE(missing.has_value());
    EXPECT_NE(missing.error().find("velkora-sha256-test.bin"), std::string::npos);
}

}  // namespace
}  // namespace velkora::platform
