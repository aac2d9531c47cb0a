/*
 * Checks the secret functions against fixed answers and simple properties, through the same
 * interface on either platform. The HMAC cases go through `hexOf` to compare with printed digests,
 * so a fault in either function shows there. Random bytes can only be checked for length and for
 * not repeating.
 */
#include "platform/secret.hpp"

#include <gtest/gtest.h>

#include <set>

namespace velkora::platform {
namespace {

// RFC 4231's test cases: a short key, a text key, and a key longer than the
// hash's block (which HMAC hashes first).
TEST(Secret, HmacSha256KnownAnswers) {
    struct Case {
        std::string key, message, digest;
    };
    const Case cases[] = {
        {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    };
    for (const auto& c : cases) {
        auto mac = hmacSha256(c.key, c.message);
        ASSERT_TRUE(mac) << mac.error();
        EXPECT_EQ(hexOf(*mac), c.digest) << c.message;
    }
}

TEST(Secret, RandomBytesHaveTheLengthAskedAndDoNotRepeat) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        auto bytes = randomBytes(32);
        ASSERT_TRUE(bytes) << bytes.error();
        EXPECT_EQ(bytes->size(), 32u);
        seen.insert(*bytes);
    }
    // Two equal draws of 32 bytes are too unlikely to happen by chance, so a smaller set means the
    // source repeats itself.
    EXPECT_EQ(seen.size(), 64u);
    // Asking for nothing is a success with an empty string; the "x" would show if it were an
    // error.
    EXPECT_EQ(randomBytes(0).value_or("x"), "");
}

TEST(Secret, SameSecretComparesWholeValues) {
    EXPECT_TRUE(sameSecret("", ""));
    EXPECT_TRUE(sameSecret("abc", "abc"));
    EXPECT_FALSE(sameSecret("abc", "abd"));
    EXPECT_FALSE(sameSecret("abc", "xbc"));
    EXPECT_FALSE(sameSecret("abc", "abcd"));
    EXPECT_FALSE(sameSecret("abc", ""));
    // The explicit length keeps the leading zero byte. 0xff checks that bytes are taken as
    // unsigned, as a negative one would index before the digit table.
    EXPECT_EQ(hexOf(std::string("\x00\x7f\xff", 3)), "007fff");
}

}  // namespace
}  // namespace velkora::platform
