/*
 * Checks the text rules of autostart without touching a session or a registry, so it can run on
 * every platform. Entries and Run values are built from a path, then given to the matching reader,
 * which must accept that path and refuse near misses. Hand-written texts cover what the builders
 * never produce, such as entries damaged, switched off or spaced differently.
 */
#include "desktop/autostart.hpp"

#include <gtest/gtest.h>

namespace velkora {
namespace {

TEST(Autostart, OnlyTheBackgroundArgumentCounts) {
    EXPECT_FALSE(startsInBackground({}));
    EXPECT_TRUE(startsInBackground({"--background"}));
    EXPECT_TRUE(startsInBackground({"--verbose", "--background", "x"}));
    // The match is exact and whole: case, dash count, an attached value and a leading space each
    // make it a different argument.
    for (const char* other : {"--Background", "-background", "--background=1", "background", " --background"})
        EXPECT_FALSE(startsInBackground({other})) << other;
}

// Each path goes into an entry and comes back as the desktop would start it.
TEST(Autostart, DesktopEntryExecRoundTripsAnyPath) {
    // Each path stresses a different layer: spaces and shell characters need quoting, "%" needs
    // doubling, and tabs and line breaks need string escaping, or they would end the Exec line
    // early.
    const char* paths[] = {
        "/usr/bin/velkora-vpn",
        "/home/user/Мои программы/velkora vpn/velkora-vpn",
        "/opt/a\"b/c`d/$HOME/e\\f",
        "/tmp/100%/x %f",
        "/tmp/tab\there/new\nline",
        "/tmp/semi;colon&amp|pipe*?#()<>~'quote",
    };
    for (const char* path : paths) {
        SCOPED_TRACE(path);
        auto entry = autostartDesktopEntry(path);
        auto command = desktopEntryCommand(entry);
        ASSERT_TRUE(command);
        // The path must return as one argument; a space that escaped quoting would split it and
        // make the list longer.
        EXPECT_EQ(*command, (std::vector<std::string>{path, "--background"}));
        EXPECT_TRUE(desktopEntryStarts(entry, path));
        // A path that merely begins with ours is another program, so a prefix comparison would
        // fail here.
        EXPECT_FALSE(desktopEntryStarts(entry, std::string(path) + "2"));
    }
}

TEST(Autostart, ExecQuotingFollowsTheEntryRules) {
    struct Case {
        const char* arg;
        const char* exec;  // as the key holds it, before string escaping
    };
    // Quotes appear only when needed: "/50%" has its percent doubled but stays bare, while an
    // empty argument needs quotes, or it would vanish from the command line.
    const Case cases[] = {
        {"/usr/bin/velkora-vpn", "/usr/bin/velkora-vpn"},
        {"/a b/c", "\"/a b/c\""},
        {"/a\"b", "\"/a\\\"b\""},
        {"/a$b`c", "\"/a\\$b\\`c\""},
        {"/a\\b", "\"/a\\\\b\""},
        {"/50%", "/50%%"},
        {"", "\"\""},
    };
    for (const auto& c : cases) EXPECT_EQ(execArgument(c.arg), c.exec) << c.arg;
    // A backslash in a quoted argument is four in the file: quoting doubles it, the
    // string escaping doubles it again.
    EXPECT_EQ(desktopEntryString(execArgument("/a\\b")), "\"/a\\\\\\\\b\"");
}

TEST(Autostart, EntriesThatDoNotStartUs) {
    const std::string self = "/usr/bin/velkora-vpn";
    const std::string ours = autostartDesktopEntry(self);
    struct Case {
        const char* why;
        std::string entry;
    };
    // One reason per case. The command must be exactly the path and --background, so an extra
    // argument counts as not ours, and a correct Exec line does not help when it sits in another
    // group or the entry is hidden or disabled. The "hidden" case appends to our own entry, so it
    // relies on that text ending with a line break inside [Desktop Entry].
    const Case cases[] = {
        {"another place", autostartDesktopEntry("/opt/old/velkora-vpn")},
        {"no --background", "[Desktop Entry]\nType=Application\nName=V\nExec=/usr/bin/velkora-vpn\n"},
        {"more arguments", "[Desktop Entry]\nName=V\nExec=/usr/bin/velkora-vpn --background --x\n"},
        {"hidden", ours + "Hidden=true\n"},
        {"switched off in GNOME", "[Desktop Entry]\nName=V\nExec=/usr/bin/velkora-vpn --background\n"
                                  "X-GNOME-Autostart-enabled=false\n"},
        {"Exec in another group", "[Desktop Entry]\nName=V\n[Desktop Action x]\nExec=/usr/bin/velkora-vpn --background\n"},
        {"quote left open", "[Desktop Entry]\nExec=\"/usr/bin/velkora-vpn --background\n"},
        {"no Exec", "[Desktop Entry]\nName=V\n"},
        {"empty file", ""},
    };
    for (const auto& c : cases) EXPECT_FALSE(desktopEntryStarts(c.entry, self)) << c.why;
    // What the desktop reads alike: spaces around "=", CRLF lines, comments, a
    // localised key before it, field codes that stand for nothing.
    EXPECT_TRUE(desktopEntryStarts("# x\r\n[Desktop Entry]\r\nExec[ru]=x\r\nExec = /usr/bin/velkora-vpn  --background %U\r\n",
                                   self));
}

TEST(Autostart, RunValueIsTheQuotedPathAndTheArgument) {
    // Holds spaces and non-ASCII letters on purpose: the first make the quotes matter, the second
    // must pass through unchanged.
    const std::string self = "C:\\Users\\Анна Ли\\AppData\\Local\\Programs\\VELKORA VPN\\velkora-vpn.exe";
    EXPECT_EQ(runValue(self), "\"" + self + "\" --background");
    EXPECT_TRUE(runValueStarts(runValue(self), self));
    // Windows paths do not tell ASCII case apart.
    EXPECT_TRUE(runValueStarts("\"c:\\users\\Анна Ли\\appdata\\local\\programs\\velkora vpn\\VELKORA-VPN.EXE\" --background",
                               self));
    // The file name is the same, but the folder decides.
    EXPECT_FALSE(runValueStarts("\"D:\\old\\velkora-vpn.exe\" --background", self));
    EXPECT_FALSE(runValueStarts("\"" + self + "\"", self));
    // Without quotes the path would be ambiguous at its spaces, so this form is refused even
    // though its text names the same file.
    EXPECT_FALSE(runValueStarts(self + " --background", self));
    EXPECT_FALSE(runValueStarts("", self));
}

}  // namespace
}  // namespace velkora
