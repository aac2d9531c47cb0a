#include <gtest/gtest.h>

#include "platform/command_line.hpp"

using velkora::platform::quoteWindowsArgument;
using velkora::platform::windowsCommandLine;

// Each expectation is what CommandLineToArgvW turns back into the input; the Windows
// suite checks the same table against the real parser and a real child.
TEST(CommandLine, QuotesOnlyWhatTheWindowsParserWouldSplitOrEat) {
    struct Case {
        const char* arg;
        const char* quoted;
    } cases[] = {
        {"run", "run"},
        {"C:\\VELKORA VPN\\core\\xray.exe", "\"C:\\VELKORA VPN\\core\\xray.exe\""},
        {"", "\"\""},
        {"a\\b\\", "a\\b\\"},                        // no quoting needed: backslashes stay literal
        {"dir with space\\", "\"dir with space\\\\\""},  // trailing backslash doubled before the closing quote
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"a\\\"b", "\"a\\\\\\\"b\""},                // backslash before a quote: 2n+1
        {"tab\there", "\"tab\there\""},
        {"line\nbreak", "\"line\nbreak\""},
        {"\\\\server\\share", "\\\\server\\share"},
        {"url.dll,FileProtocolHandler", "url.dll,FileProtocolHandler"},
        {"https://example.test/?a=1&b=\"2\"", "\"https://example.test/?a=1&b=\\\"2\\\"\""},
        {"Привет мир", "\"Привет мир\""},
    };
    for (const auto& c : cases) EXPECT_EQ(quoteWindowsArgument(c.arg), c.quoted) << c.arg;
}

TEST(CommandLine, JoinsQuotedArgumentsWithSingleSpaces) {
    EXPECT_EQ(windowsCommandLine({"C:\\a b\\x.exe", "run", "-c", "C:\\a b\\config.json"}),
              "\"C:\\a b\\x.exe\" run -c \"C:\\a b\\config.json\"");
    EXPECT_EQ(windowsCommandLine({"x", "", "y"}), "x \"\" y");
    EXPECT_EQ(windowsCommandLine({}), "");
}
