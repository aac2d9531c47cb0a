/*
 * Drives the bridge command against real files: a test points XDG_CONFIG_HOME or HOME at a
 * temporary folder, sends "", "1" or "0" through autostartCommand, then checks both the reply and
 * what is on disk. The expected entry is built from the test binary's own path, since that is the
 * program the code under test finds itself to be. Environment guards are declared after the
 * folders they point to, so the variables are restored first.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "desktop/autostart.hpp"
#include "tests/support/temp_dir.hpp"

namespace velkora {
namespace {

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // Copied at once, because the pointer from getenv may not survive the setenv below.
        if (const char* old = std::getenv(name)) old_ = old;
        // A null value means the test runs with the variable unset.
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive the guard; string literals do.
    const char* name_;
    std::optional<std::string> old_;
};

std::string self() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

TEST(AutostartLinux, SwitchingWritesReadsAndRemovesTheEntry) {
    test::TempDir config("autostart");
    ScopedEnv env("XDG_CONFIG_HOME", config.path().c_str());
    const auto entry = config / "autostart" / "velkora-vpn.desktop";

    EXPECT_EQ(autostartCommand(""), "0");
    EXPECT_EQ(autostartCommand("1"), "1");
    EXPECT_EQ(test::readFile(entry), autostartDesktopEntry(self()));
    EXPECT_EQ(autostartCommand(""), "1");
    // The entry already exists here, so switching on has to overwrite it without an error.
    EXPECT_EQ(autostartCommand("1"), "1") << "switching on twice";
    EXPECT_EQ(autostartCommand("0"), "0");
    EXPECT_FALSE(std::filesystem::exists(entry));
    EXPECT_EQ(autostartCommand("0"), "0") << "switching off what is off";
    EXPECT_EQ(autostartCommand("yes"), "Автозапуск: ожидается 1 или 0");
    EXPECT_FALSE(std::filesystem::exists(entry));
}

TEST(AutostartLinux, AStaleEntryReadsOffAndIsRewritten) {
    test::TempDir config("autostart");
    ScopedEnv env("XDG_CONFIG_HOME", config.path().c_str());
    const auto entry = config / "autostart" / "velkora-vpn.desktop";
    std::filesystem::create_directories(entry.parent_path());
    // A well-formed entry that differs only in its program path, so "off" comes from the path
    // comparison and not from a missing file.
    ASSERT_TRUE(test::writeFile(entry, autostartDesktopEntry("/opt/old-copy/velkora-vpn")));
    EXPECT_EQ(autostartCommand(""), "0");
    EXPECT_EQ(autostartCommand("1"), "1");
    EXPECT_EQ(test::readFile(entry), autostartDesktopEntry(self()));
}

TEST(AutostartLinux, WithoutXdgConfigHomeTheEntryGoesUnderHome) {
    test::TempDir home("autostart-home");
    ScopedEnv h("HOME", home.path().c_str());
    // A relative XDG_CONFIG_HOME is not valid and is ignored.
    ScopedEnv x("XDG_CONFIG_HOME", "relative/config");
    EXPECT_EQ(autostartCommand("1"), "1");
    EXPECT_TRUE(std::filesystem::exists(home / ".config" / "autostart" / "velkora-vpn.desktop"));
    // Had the relative value been used, the folder would have appeared under the working
    // directory.
    EXPECT_FALSE(std::filesystem::exists("relative"));
}

TEST(AutostartLinux, AFolderThatCannotBeMadeIsAnErrorAndChangesNothing) {
    test::TempDir config("autostart");
    ScopedEnv env("XDG_CONFIG_HOME", config.path().c_str());
    // A file where the folder should be: no folder can be made there, even by root.
    ASSERT_TRUE(test::writeFile(config / "autostart", "not a folder"));
    auto reply = autostartCommand("1");
    EXPECT_TRUE(reply.starts_with("Не удалось включить автозапуск: ")) << reply;
    EXPECT_EQ(test::readFile(config / "autostart"), "not a folder");
    // Nothing can be opened beneath a plain file, which reads as "no entry": off, not an error.
    EXPECT_EQ(autostartCommand(""), "0");
}

}  // namespace
}  // namespace velkora
