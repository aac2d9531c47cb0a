/*
 * Runs the text readers over tables of inputs and expected results, along with single checks for
 * the rarer cases. The trimming table tries the same kinds of characters under different forms, so
 * a form that takes too much fails as surely as one that takes too little.
 */
#include "platform/text.hpp"

#include <gtest/gtest.h>

namespace velkora::text {
namespace {

TEST(Text, TrimTakesOnlyWhatEachFormCallsWhiteSpace) {
    const std::string nbsp = "\xc2\xa0", ideographic = "\xe3\x80\x80";
    const struct {
        std::string in;
        Space space;
        std::string out;
    } cases[] = {
        {" \tx y\t ", Space::tabs, "x y"},
        {"\r\nx\r\n", Space::tabs, "\r\nx\r\n"},  // HTTP's white space is only space and tab
        {"\r\n x \r\n", Space::lines, "x"},
        {"\vx\f", Space::lines, "\vx\f"},
        {"\v\f x \r\n\t", Space::ascii, "x"},
        {nbsp + "x" + nbsp, Space::ascii, nbsp + "x" + nbsp},
        {nbsp + " x" + ideographic + "\n", Space::unicode, "x"},
        {"\xe2\x80\x8ax\xe2\x80\xaf", Space::unicode, "x"},
        {"x\xc2", Space::unicode, "x\xc2"},                // a cut-off character is not white space
        {"\xe3\x80x", Space::unicode, "\xe3\x80x"},
        {"", Space::unicode, ""},
        {" \t\r\n", Space::lines, ""},
        {nbsp + ideographic, Space::unicode, ""},
    };
    for (const auto& c : cases) {
        // Names the failing row; PrintToString escapes control characters that would otherwise be
        // invisible in the output.
        SCOPED_TRACE(::testing::PrintToString(c.in) + " as " + std::to_string(static_cast<int>(c.space)));
        EXPECT_EQ(trim(c.in, c.space), c.out);
    }
}

TEST(Text, AsciiLowerLeavesEveryOtherByteAlone) {
    EXPECT_EQ(asciiLower("HTTPS://Ab-Z@"), "https://ab-z@");
    // Bytes above 0x7F are negative where char is signed and lie above 'Z' where it is not; both
    // ways they miss the range.
    EXPECT_EQ(asciiLower("\xc4\xb0\xc0Ё"), "\xc4\xb0\xc0Ё");  // bytes of other letters and of nothing
    // '[' comes directly after 'Z', so this guards the upper bound of the range.
    EXPECT_EQ(asciiLower('['), '[');
}

TEST(Text, SplitsHostAndPort) {
    const struct {
        const char* in;
        const char* host;
        const char* port;
        bool hasPort;
    } good[] = {
        {"127.0.0.1:47321", "127.0.0.1", "47321", true},
        {"example.com", "example.com", "", false},
        {"example.com:", "example.com", "", true},
        {"[::1]:8080", "[::1]", "8080", true},
        {"[::1]", "[::1]", "", false},
        {"::1:5000", "::1", "5000", true},  // without brackets the last colon splits
        {"h:80x", "h", "80x", true},        // the port is the caller's to judge
        {"", "", "", false},
    };
    for (const auto& c : good) {
        SCOPED_TRACE(c.in);
        auto hp = splitHostPort(c.in);
        // Stops the test before a failed result is dereferenced below.
        ASSERT_TRUE(hp) << hp.error();
        EXPECT_EQ(hp->host, c.host);
        EXPECT_EQ(hp->port, c.port);
        EXPECT_EQ(hp->hasPort, c.hasPort);
    }
    EXPECT_EQ(splitHostPort("[::1").error(), "unclosed [");
    EXPECT_EQ(splitHostPort("[::1]x:80").error(), "junk after ]");
    EXPECT_EQ(unbracketed("[::1]"), "::1");
    // Two characters are the shortest bracketed text, and what is left is an empty host.
    EXPECT_EQ(unbracketed("[]"), "");
    EXPECT_EQ(unbracketed("h"), "h");
    EXPECT_EQ(unbracketed("[x"), "[x");
}

TEST(Text, PortNumbersAreOneToFiveDigitsUpTo65535) {
    EXPECT_EQ(portNumber("0"), 0);
    EXPECT_EQ(portNumber("65535"), 65535);
    // Leading zeros are allowed but count towards the five digits: "00080" is 80, while "000080"
    // below is refused for its length.
    EXPECT_EQ(portNumber("00080"), 80);
    // "65536" and "99999" pass the length check and fail on range; the signs, spaces and letters
    // fail as non-digits.
    for (const char* bad : {"", "65536", "99999", "000080", "-1", "+1", " 80", "80 ", "8x", "0x50"})
        EXPECT_FALSE(portNumber(bad)) << bad;
}

}  // namespace
}  // namespace velkora::text
