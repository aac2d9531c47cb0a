/*
 * Checks the portable mappings from raw machine facts to reported text, and the trimming of
 * clipboard text, with fixed inputs and no access to the real machine. The version tests run
 * tables of cases through one function each, and a trace names the failing input. The identifier
 * test compares against a digest computed independently, so a change to the salt, the length or
 * the hex form shows up here.
 */
#include "desktop/device_facts.hpp"

#include <gtest/gtest.h>

#include "desktop/clipboard.hpp"

namespace velkora {
namespace {

TEST(DeviceFacts, IdentifierIsThePrefixAndHalfTheDigest) {
    // printf 'velkora-dsk:%s' 6f1c2b3a-0000-4d5e-8f90-a1b2c3d4e5f6 | sha256sum
    auto id = deviceIdFrom("win", std::string("6f1c2b3a-0000-4d5e-8f90-a1b2c3d4e5f6"));
    EXPECT_EQ(id, "win-88d6c9523251c9778c4ec3c6a2466668");
    // Three letters of prefix, one dash and 32 hex digits make 36.
    EXPECT_EQ(id.size(), 36u);
    // Hashed as stored: letter case and spaces count.
    EXPECT_NE(deviceIdFrom("win", std::string("6F1C2B3A-0000-4D5E-8F90-A1B2C3D4E5F6")), id);
    EXPECT_NE(deviceIdFrom("win", std::string("6f1c2b3a-0000-4d5e-8f90-a1b2c3d4e5f6 ")), id);
    // substr(4) drops "win-" or "lnx-". The prefix is not hashed, so the same machine id gives the
    // same digits under both.
    EXPECT_EQ(deviceIdFrom("lnx", std::string("6f1c2b3a-0000-4d5e-8f90-a1b2c3d4e5f6")).substr(4), id.substr(4));
    EXPECT_EQ(deviceIdFrom("win", std::nullopt), "win-unknown-0000");
    EXPECT_EQ(deviceIdFrom("win", std::string()), "win-unknown-0000");
    EXPECT_EQ(deviceIdFrom("lnx", std::nullopt), "lnx-unknown-0000");
}

TEST(DeviceFacts, WindowsVersionNames) {
    struct Case {
        std::optional<std::string> build;
        const char* name;
    };
    // nullopt and "" differ on purpose: no key gives the bare name, an unreadable build gives
    // "Windows 10". 21999 and 22000 sit on either side of the limit, and the last number overflows
    // 64 bits.
    const Case cases[] = {
        {std::nullopt, "Windows"},     {"", "Windows 10"},          {"22000", "Windows 11"},
        {"22631", "Windows 11"},       {"21999", "Windows 10"},     {"7601", "Windows 10"},
        {"  22000", "Windows 11"},     {"22000abc", "Windows 11"},  {"abc", "Windows 10"},
        {"-22000", "Windows 10"},      {"99999999999999999999999", "Windows 11"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.build.value_or("<no key>"));
        EXPECT_EQ(windowsVersionName(c.build), c.name);
    }
}

TEST(DeviceFacts, LinuxVersionNames) {
    struct Case {
        const char* text;
        const char* name;
    };
    const Case cases[] = {
        {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n",
         "Debian GNU/Linux 12 (bookworm)"},
        {"PRETTY_NAME=Arch\n", "Arch"},
        {"PRETTY_NAME='Fedora Linux 40'\r\n", "Fedora Linux 40"},
        {"PRETTY_NAME=\"A \\\"quoted\\\" name\"\n", "A \"quoted\" name"},
        {"NAME=Foo\n", "Linux"},
        {"PRETTY_NAME=\"\"\n", "Linux"},
        {"", "Linux"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(linuxVersionName(c.text), c.name);
    }
}

TEST(Clipboard, TrimsWhiteSpaceAndKeepsTheRest) {
    // Only the ends are trimmed: the inner spaces and the multi-byte letters of the next case must
    // survive.
    EXPECT_EQ(trimClipboardText("  abc\n"), "abc");
    EXPECT_EQ(trimClipboardText("\t\r\n VL-КОД 42 \r\n"), "VL-КОД 42");
    EXPECT_EQ(trimClipboardText(" \n\t "), "");
    EXPECT_EQ(trimClipboardText(""), "");
}

}  // namespace
}  // namespace velkora
