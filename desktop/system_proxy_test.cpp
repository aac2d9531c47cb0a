/*
 * Switches and restores the proxy over an in-memory store and a temporary folder, so the machine's
 * own settings stay out of it. A typical test fills the store with a user's settings, lets
 * setProxy save them and write the engine's address, then restores and compares both the store's
 * values and the files on disk. Tests that write the record by hand have no snapshot beside it
 * unless they add one, which sends the restore through the three saved values. Flags in the store
 * make opening, reading or a single write fail. The bypass list and the record parser are checked
 * on their own, without a store.
 */
#include "desktop/system_proxy.hpp"

#include <gtest/gtest.h>

#include <cctype>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

#include "platform/log.hpp"
#include "tests/support/proxy_store_memory.hpp"
#include "tests/support/temp_dir.hpp"

namespace velkora {
namespace {

namespace fs = std::filesystem;

// GoogleTest builds a new fixture for each test, so no record passes from one to another. Inside a
// test that loops over cases with this folder, each case has to end with a restore that removes
// the record, or the next switch would keep the old one.
class SystemProxyTest : public ::testing::Test {
protected:
    fs::path file() const { return dir / "proxy-before.txt"; }
    std::string readFile() const { return test::readFile(file()); }
    void writeFile(const std::string& text) const { test::writeFile(file(), text); }

    test::TempDir dir{"proxy"};
    MemoryProxyStore store;
};

// With nothing set, the flag falls back to 0 and both texts to empty, so the record is "0" and
// three line feeds: four bytes.
TEST_F(SystemProxyTest, SwitchSavesNoProxyAsFourBytesAndPointsAtTheAddress) {
    ASSERT_TRUE(setProxy(store, dir, "127.0.0.1:10809"));
    EXPECT_EQ(readFile(), "0\n\n\n");
#ifndef _WIN32  // Windows has no mode bits
    // The mask leaves just the nine permission bits to compare; the record holds the user's
    // settings, so nobody but the owner may read or write it.
    EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif
    EXPECT_EQ(store.server, "127.0.0.1:10809");
    EXPECT_EQ(store.override, std::string(kProxyBypass));
    EXPECT_EQ(store.enable, 1u);
    EXPECT_EQ(store.refreshes, 1);
}

// WinINet's rule for a ProxyOverride entry: "*" stands for any text, the rest is compared
// without regard to case; "<local>" is any name without a dot.
bool bypassed(std::string_view host) {
    // A lambda declared with auto cannot name itself in its own body, so it is handed in as self.
    // A star is either dropped or swallows one character and stays: "10.*" against "10.1" first
    // tries the empty pattern on "1", fails, swallows the "1" and then matches empty with empty.
    auto matches = [](std::string_view pattern, std::string_view text, auto& self) -> bool {
        if (pattern.empty()) return text.empty();
        if (pattern[0] == '*')
            return self(pattern.substr(1), text, self) || (!text.empty() && self(pattern, text.substr(1), self));
        return !text.empty() && std::tolower(static_cast<unsigned char>(pattern[0])) ==
                                    std::tolower(static_cast<unsigned char>(text[0])) &&
               self(pattern.substr(1), text.substr(1), self);
    };
    std::string_view list = kProxyBypass;
    // The last entry has no semicolon after it: cut is then npos, substr takes the whole rest, and
    // the list is emptied to end the loop.
    while (!list.empty()) {
        auto cut = list.find(';');
        auto entry = list.substr(0, cut);
        // "<local>" is a rule and not a pattern, so it is picked out before the matching; as plain
        // text it would match no real host name.
        if (entry == "<local>" ? host.find('.') == std::string_view::npos : matches(entry, host, matches)) return true;
        list = cut == std::string_view::npos ? std::string_view{} : list.substr(cut + 1);
    }
    return false;
}

// Loopback and the private ranges go around the engine; nothing public does.
TEST(ProxyBypass, HoldsThePrivateRangesAndNoPublicAddress) {
    // "printer" gets through by "<local>" alone, having no dot. The 172 addresses include both
    // ends of the private range, 16 and 31.
    for (const char* host : {"localhost", "printer", "127.0.0.1", "10.1.2.3", "172.16.0.1", "172.20.5.5", "172.29.9.9",
                             "172.31.255.254", "192.168.1.1"})
        EXPECT_TRUE(bypassed(host)) << host;
    // 172.15 and 172.32 are the direct neighbours of the private range, and 192.169 is next to
    // 192.168; a pattern one number too wide shows up here.
    for (const char* host : {"172.2.1.1", "172.15.0.1", "172.32.0.1", "172.200.0.1", "172.255.1.1", "8.8.8.8",
                             "1.1.1.1", "example.com", "192.169.0.1"})
        EXPECT_FALSE(bypassed(host)) << host;
}

TEST_F(SystemProxyTest, UserProxyRoundTripsThroughSwitchAndRestore) {
    store.enable = 1;
    store.server = "proxy.corp:3128";
    store.override = "*.corp;<local>";
    ASSERT_TRUE(setProxy(store, dir, "127.0.0.1:10809"));
    EXPECT_EQ(readFile(), "1\nproxy.corp:3128\n*.corp;<local>\n");

    restoreProxy(store, dir);
    EXPECT_EQ(store.enable, 1u);
    EXPECT_EQ(store.server, "proxy.corp:3128");
    EXPECT_EQ(store.override, "*.corp;<local>");
    EXPECT_FALSE(fs::exists(file()));
    // One refresh belongs to the switch and one to the restore, each made after its writes.
    EXPECT_EQ(store.refreshes, 2);
}

// After the first switch the store reads back the engine's address, so a record taken again at the
// second would lose "old:1" for good.
TEST_F(SystemProxyTest, SecondSwitchKeepsTheFirstSavedState) {
    store.enable = 0;
    store.server = "old:1";
    ASSERT_TRUE(setProxy(store, dir, "127.0.0.1:10809"));
    ASSERT_TRUE(setProxy(store, dir, "127.0.0.1:10809"));
    EXPECT_EQ(readFile(), "0\nold:1\n\n");
    // Also when the values cannot even be read now.
    store.unreadable = true;
    // An existing record skips the reads and the snapshot altogether, so failing reads cannot
    // replace it with the "0" and empty texts they would fall back to.
    ASSERT_TRUE(setProxy(store, dir, "127.0.0.1:10809"));
    EXPECT_EQ(readFile(), "0\nold:1\n\n");
}

// A failed read does not stop a first switch: each value falls back separately, the flag to 0 and
// the texts to empty, and that is what goes into the record.
TEST_F(SystemProxyTest, UnreadableValuesAreSavedAsOffAndEmpty) {
    store.enable = 1;
    store.server = "x:1";
    store.unreadable = true;
    ASSERT_TRUE(setProxy(store, dir, "127.0.0.1:10809"));
    EXPECT_EQ(readFile(), "0\n\n\n");
}

// The store is opened before the record is written. In the other order a failed opening would
// leave a record claiming a proxy that was never switched.
TEST_F(SystemProxyTest, OpenFailureChangesNothing) {
    store.failOpen = true;
    auto r = setProxy(store, dir, "127.0.0.1:10809");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Access is denied.");
    EXPECT_FALSE(fs::exists(file()));
}

TEST_F(SystemProxyTest, RefusesToSwitchWhenTheSavedStateCannotBeWritten) {
    store.enable = 1;
    store.server = "user:8080";
    // Files cannot be created in a folder that does not exist, so saving fails and setProxy
    // returns before its first change to the store.
    auto r = setProxy(store, dir / "missing-folder", "127.0.0.1:10809");
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().empty());
    EXPECT_EQ(store.writes, 0);
    EXPECT_EQ(store.server, "user:8080");
    EXPECT_EQ(store.enable, 1u);
}

TEST_F(SystemProxyTest, WriteFailures) {
    struct Case {
        const char* name;
        // A pointer to member lets each row name the store flag it raises, so one loop body serves
        // all three failures.
        bool MemoryProxyStore::*flag;
        bool fails;
    };
    // A refused override is just logged and the switch still succeeds; a refused server or enable
    // is returned as the error.
    for (auto c : {Case{"server", &MemoryProxyStore::failServerWrite, true},
                   Case{"enable", &MemoryProxyStore::failEnableWrite, true},
                   Case{"override", &MemoryProxyStore::failOverrideWrite, false}}) {
        SCOPED_TRACE(c.name);
        MemoryProxyStore s;
        s.server = "user:1";
        s.*c.flag = true;
        auto r = setProxy(s, dir, "127.0.0.1:10809");
        EXPECT_EQ(!r, c.fails);
        // Whatever happened, the saved state is on disk and a restore undoes it.
        EXPECT_EQ(readFile(), "0\nuser:1\n\n");
        // The flag is lowered first, since the restore writes through the same store and would be
        // refused too.
        s.*c.flag = false;
        restoreProxy(s, dir);
        // Only the snapshot can bring back an absent value: restoring from the record would have
        // written enable as 0 and left it present.
        EXPECT_FALSE(s.enable.has_value());  // exactly as before: the user never had it
        EXPECT_EQ(s.server, "user:1");
        EXPECT_FALSE(s.override.has_value());
        EXPECT_FALSE(fs::exists(file()));
    }
}

// A restore whose writes the store refuses keeps the record and the snapshot, says
// which write failed, and no later switch replaces them with our own engine's
// address; once the store takes writes again, the user's set-up comes back exactly.
TEST_F(SystemProxyTest, RestoreThatCannotWriteKeepsItsRecordForTheNextAttempt) {
    struct Case {
        bool MemoryProxyStore::*flag;
        const char* logged;
    };
    for (auto c : {Case{&MemoryProxyStore::failSnapshotWrite, "the saved set-up: Access is denied."},
                   Case{&MemoryProxyStore::failEnableWrite, "ProxyEnable: Access is denied."},
                   Case{&MemoryProxyStore::failServerWrite, "ProxyServer: Access is denied."},
                   Case{&MemoryProxyStore::failOverrideWrite, "ProxyOverride: Access is denied."}}) {
        SCOPED_TRACE(c.logged);
        // Each case gets its own folder, because this one also holds the log, whose lines from an
        // earlier case could satisfy the searches below.
        test::TempDir folder("proxy-keep");
        MemoryProxyStore s;
        s.enable = 1;
        s.server = "user:8080";
        s.override = "localhost;*.intra";
        s.automatic = "http://wpad/proxy.pac";
        // Copies of the user's values, taken before the switch overwrites them in the store.
        const auto enable = s.enable;
        const auto server = s.server, override = s.override, automatic = s.automatic;
        ASSERT_TRUE(setProxy(s, folder, "127.0.0.1:10809"));
        auto record = test::readFile(folder / "proxy-before.txt");
        auto setup = test::readFile(folder / "proxy-before.json");
        ASSERT_EQ(record, "1\nuser:8080\nlocalhost;*.intra\n");

        auto logFile = folder / "velkora.log";
        ASSERT_TRUE(logOpen(logFile));
        s.*c.flag = true;
        // A snapshot that goes through ends the restore without touching the three values, so
        // their failures can be reached only when it fails as well. In the first row the three
        // values are all written, yet the record must stay, because one refusal is enough to keep
        // it.
        if (c.flag != &MemoryProxyStore::failSnapshotWrite) s.failSnapshotWrite = true;  // the fallback is tried too
        restoreProxy(s, folder);
        EXPECT_EQ(test::readFile(folder / "proxy-before.txt"), record);
        EXPECT_EQ(test::readFile(folder / "proxy-before.json"), setup);
        auto logged = test::readFile(logFile);
        // The set-up is tried first, so it leads the list in every row; a further refusal follows
        // after a comma, as in "the saved set-up: Access is denied., ProxyServer: Access is
        // denied."
        EXPECT_NE(logged.find("restore proxy: could not write the saved set-up: "), std::string::npos) << logged;
        EXPECT_NE(logged.find(c.logged), std::string::npos) << logged;
        EXPECT_NE(logged.find("; proxy-before.txt is kept for the next attempt\n"), std::string::npos) << logged;
        logOpen("/nonexistent-dir/x.log");

        // A reconnect while the record waits: the store now points at our engine, and
        // the record must still hold the user's set-up.
        s.failEnableWrite = s.failServerWrite = s.failOverrideWrite = s.failSnapshotWrite = false;
        ASSERT_TRUE(setProxy(s, folder, "127.0.0.1:10809"));
        EXPECT_EQ(s.server, "127.0.0.1:10809");
        EXPECT_EQ(test::readFile(folder / "proxy-before.txt"), record);
        EXPECT_EQ(test::readFile(folder / "proxy-before.json"), setup);

        restoreProxy(s, folder);
        EXPECT_EQ(s.enable, enable);
        EXPECT_EQ(s.server, server);
        EXPECT_EQ(s.override, override);
        // The record has no line for the automatic address, so its return shows that the kept
        // snapshot was used and not the three values.
        EXPECT_EQ(s.automatic, automatic);
        EXPECT_FALSE(fs::exists(folder / "proxy-before.txt"));
        EXPECT_FALSE(fs::exists(folder / "proxy-before.json"));
    }
}

// The three values alone, for a record without a usable snapshot: each is checked too.
TEST_F(SystemProxyTest, RestoreFromTheRecordAloneKeepsItWhenAWriteFails) {
    // No proxy-before.json is written here, so the restore has the three lines alone; the empty
    // third one asks for the override to be deleted.
    writeFile("1\nuser:8080\n\n");
    store.failOverrideWrite = true;  // deleting the override is refused
    restoreProxy(store, dir);
    EXPECT_EQ(readFile(), "1\nuser:8080\n\n");
    store.failOverrideWrite = false;
    // The first attempt already wrote enable and server. The second writes them again from the
    // same record, so repeating a half-finished restore does no harm.
    restoreProxy(store, dir);
    EXPECT_EQ(store.enable, 1u);
    EXPECT_EQ(store.server, "user:8080");
    EXPECT_FALSE(fs::exists(file()));
}

// The record is looked for before the store is opened. Without one, even an address that looks
// like the engine's is taken as none of our business and stays.
TEST_F(SystemProxyTest, RestoreWithoutFileTouchesNothing) {
    store.enable = 1;
    store.server = "127.0.0.1:10809";
    restoreProxy(store, dir);
    EXPECT_EQ(store.opens, 0);
    EXPECT_EQ(store.writes, 0);
    EXPECT_EQ(store.refreshes, 0);
}

// An empty text in the record means the value is deleted, not written as an empty string, while
// the flag is written as 0 and stays present.
TEST_F(SystemProxyTest, RestoreOfNoProxyDeletesBothValues) {
    writeFile("0\n\n\n");
    store.enable = 1;
    store.server = "127.0.0.1:10809";
    store.override = std::string(kProxyBypass);
    restoreProxy(store, dir);
    EXPECT_EQ(store.enable, 0u);
    EXPECT_FALSE(store.server.has_value());
    EXPECT_FALSE(store.override.has_value());
    EXPECT_FALSE(fs::exists(file()));
}

// The store is opened after the record is read but before anything is removed, so a failed opening
// costs nothing and the next call starts from the same record.
TEST_F(SystemProxyTest, RestoreRetriesWhenTheStoreCannotBeOpened) {
    writeFile("1\nuser:1\nbypass\n");
    store.failOpen = true;
    restoreProxy(store, dir);
    EXPECT_TRUE(fs::exists(file()));
    EXPECT_EQ(store.writes, 0);
    store.failOpen = false;
    restoreProxy(store, dir);
    EXPECT_EQ(store.enable, 1u);
    EXPECT_EQ(store.server, "user:1");
    EXPECT_EQ(store.override, "bypass");
    EXPECT_FALSE(fs::exists(file()));
}

TEST_F(SystemProxyTest, LeftoverEngineAddressIsRestoredSwitchedOff) {
    writeFile("1\n127.0.0.1:10809\nkeep;this\n");
    restoreProxy(store, dir);
    EXPECT_EQ(store.enable, 0u);
    EXPECT_FALSE(store.server.has_value());
    EXPECT_EQ(store.override, "keep;this");
}

TEST_F(SystemProxyTest, AutomaticSetUpIsSuspendedWhileOnAndEverythingComesBackExactly) {
    struct Case {
        const char* name;
        std::optional<std::uint32_t> enable;
        std::optional<std::string> server, override, automatic;
    };
    // The first three rows all give the same record, "0" and three line feeds, though one has a
    // script, one has nothing and one has empty texts. Only the snapshot tells them apart.
    for (const auto& c : {Case{"script", 0u, std::nullopt, std::nullopt, "http://wpad.corp/proxy.pac"},
                          Case{"nothing set at all", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
                          Case{"empty texts", 0u, "", "", std::nullopt},
                          Case{"manual", 1u, "socks=user:1080", "<local>", std::nullopt}}) {
        SCOPED_TRACE(c.name);
        MemoryProxyStore s;
        s.enable = c.enable;
        s.server = c.server;
        s.override = c.override;
        s.automatic = c.automatic;
        ASSERT_TRUE(setProxy(s, dir, "127.0.0.1:10809"));
        EXPECT_FALSE(s.automatic.has_value());  // a script would send traffic around the engine
        EXPECT_EQ(s.server, "127.0.0.1:10809");
        EXPECT_TRUE(fs::exists(dir / kSavedSetupFile));
        // By now the automatic address is gone from the store, so a snapshot taken again here
        // would lose the script.
        ASSERT_TRUE(setProxy(s, dir, "127.0.0.1:10809"));  // a second switch keeps the first record

        restoreProxy(s, dir);
        EXPECT_EQ(s.enable, c.enable);
        EXPECT_EQ(s.server, c.server);
        EXPECT_EQ(s.override, c.override);
        EXPECT_EQ(s.automatic, c.automatic);
        EXPECT_FALSE(fs::exists(file()));
        EXPECT_FALSE(fs::exists(dir / kSavedSetupFile));
    }
}

TEST_F(SystemProxyTest, RecordsOfEarlierVersionsAndMismatchedSetUpsRestoreFromTheRecord) {
    // A record with no set-up beside it (an earlier version), one whose set-up was
    // saved with another record, a broken set-up, and a record of our own engine.
    struct Case {
        const char* name;
        std::string record;
        std::optional<std::string> setup;
        std::uint32_t enable;
        std::optional<std::string> server;
    };
    // A readable set-up in itself, so that only the mismatch of records can rule it out; were it
    // applied, the server would come back as "other:1" instead of "user:1".
    const std::string other = R"({"enable":1,"server":"other:1","override":null,"automatic":"http://x/"})";
    // The rows drop out at different steps: no file to read, a record that differs, a set-up "{}"
    // the store finds unreadable, text that does not parse, and an engine address, for which the
    // snapshot is not looked at. The server and override then come from the record, with the
    // engine's address left out.
    for (const auto& c :
         {Case{"no set-up", "1\nuser:1\nb\n", std::nullopt, 1, "user:1"},
          Case{"another record's", "1\nuser:1\nb\n", nlohmann::json{{"record", "0\n\n\n"}, {"setup", other}}.dump(), 1,
               "user:1"},
          Case{"broken", "1\nuser:1\nb\n", nlohmann::json{{"record", "1\nuser:1\nb\n"}, {"setup", "{}"}}.dump(), 1,
               "user:1"},
          Case{"not json", "1\nuser:1\nb\n", "{", 1, "user:1"},
          Case{"our engine's", "1\n127.0.0.1:10809\nb\n",
               nlohmann::json{{"record", "1\n127.0.0.1:10809\nb\n"},
                              {"setup", R"({"enable":1,"server":"127.0.0.1:10809","override":"b","automatic":null})"}}
                   .dump(),
               0, std::nullopt}}) {
        SCOPED_TRACE(c.name);
        MemoryProxyStore s;
        s.automatic = "http://kept/";
        writeFile(c.record);
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the restore reads the file.
        if (c.setup) std::ofstream(dir / kSavedSetupFile, std::ios::binary) << *c.setup;
        restoreProxy(s, dir);
        EXPECT_EQ(s.enable, c.enable);
        EXPECT_EQ(s.server, c.server);
        EXPECT_EQ(s.override, "b");
        EXPECT_EQ(s.automatic, "http://kept/");  // the record says nothing of it
        EXPECT_FALSE(fs::exists(file()));
        EXPECT_FALSE(fs::exists(dir / kSavedSetupFile));
    }
}

// Read literally, an empty record means off with no server, which would wipe "user:8080". The file
// must go all the same: a later switch takes any existing record as the saved state and would save
// nothing.
TEST_F(SystemProxyTest, EmptyRecordLeavesTheUsersSettingsAlone) {
    writeFile("");
    store.enable = 1;
    store.server = "user:8080";
    store.override = "<local>";
    restoreProxy(store, dir);
    EXPECT_EQ(store.writes, 0);
    EXPECT_EQ(store.enable, 1u);
    EXPECT_EQ(store.server, "user:8080");
    EXPECT_FALSE(fs::exists(file()));
}

// A disconnect whose restore comes while the switch is between its reads and its
// writes must wait for it: one whose time runs out first leaves everything for a
// later restore, one whose turn comes puts the user's settings back.
TEST_F(SystemProxyTest, RestoreDuringASwitchWaitsForItAndPutsTheSettingsBack) {
    store.enable = 1;
    store.server = "user:8080";
    store.override = "<local>";
    // The hook runs on whichever thread writes to the store; the id tells the switch's own writes
    // from a restore's.
    const auto switching = std::this_thread::get_id();
    int othersWrites = 0;  // written only while the switch waits in its hook
    std::thread restorer;
    store.beforeWrite = [&](std::string_view what) {
        if (std::this_thread::get_id() != switching) {
            ++othersWrites;
            return;
        }
        // The record is on disk by now but the server still holds the user's address. The inner
        // restore waits out kSwitchWait, one second, and returns; without that limit the join
        // would wait forever on a turn this very thread holds.
        if (what == "server") {
            // Runs to its end while this switch holds its turn: all it may do is give up.
            std::thread([&] { restoreProxy(store, dir); }).join();
            EXPECT_EQ(othersWrites, 0) << "a restore wrote in the middle of a switch";
            EXPECT_TRUE(fs::exists(file())) << "a restore took the record in the middle of a switch";
        } else if (what == "enable" && !restorer.joinable()) {
            // Started at the switch's last write, so little is left before the turn is free and
            // the wait should end well inside the limit. The joinable check guards the assignment:
            // giving a new thread to one still running ends the program.
            restorer = std::thread([&] { restoreProxy(store, dir); });  // waits for this switch's last write
        }
    };
    ASSERT_TRUE(setProxy(store, dir, "127.0.0.1:10809"));
    // The store's fields may be read only once the restorer has finished with them.
    restorer.join();
    // The hook refers to locals of this test, while the store belongs to the fixture and outlives
    // them.
    store.beforeWrite = nullptr;
    EXPECT_EQ(store.enable, 1u);
    EXPECT_EQ(store.server, "user:8080");
    EXPECT_EQ(store.override, "<local>");
    EXPECT_FALSE(fs::exists(file()));
}

TEST_F(SystemProxyTest, TheWayOutRestoresAndRefusesLaterSwitches) {
    store.server = "user:8080";
    ASSERT_TRUE(setProxy(store, dir, "127.0.0.1:10809"));
    restoreProxyForExit(store, dir);
    EXPECT_EQ(store.server, "user:8080");
    // The way out marks the store as refusing while it holds the turn, so a switch that comes
    // later, or was waiting, is turned away before it opens the store or saves a record.
    auto again = setProxy(store, dir, "127.0.0.1:10809");
    ASSERT_FALSE(again);
    EXPECT_EQ(store.server, "user:8080");
    EXPECT_FALSE(fs::exists(file()));
}

TEST(ParseSavedProxy, ReadsDamagedAndShortFilesLeniently) {
    struct Case {
        std::string text;
        std::uint32_t enable;
        std::string server, override;
    };
    const Case cases[] = {
        {"1\nh:1\no\n", 1, "h:1", "o"},
        {" 1 \r\nh:1\r\no\r\n", 1, "h:1", "o"},  // spaces and CR LF
        {"1", 1, "", ""},                        // only the first line
        {"01\nh:1\n\n", 0, "h:1", ""},
        {"2\nh:1\n\n", 0, "h:1", ""},
        {"", 0, "", ""},
        {"\n\n\n", 0, "", ""},
        {"garbage without line feeds", 0, "", ""},
        {"1\nh:1\na;b\nc\n", 1, "h:1", "a;b\nc"},  // the third piece takes the rest
        {"1\n127.0.0.1:108\n\n", 1, "127.0.0.1:108", ""},  // too short for the leftover check
        {"1\n127.0.0.1:1080\n\n", 0, "", ""},
        {"1\n127.0.0.1:10808\no\n", 0, "", "o"},
        {"1\n127.0.0.1:1080extra\n\n", 0, "", ""},  // a prefix test, not equality
        {"1\n\xff\xfe:1\n\x80\n", 1, "\xff\xfe:1", "\x80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto s = parseSavedProxy(c.text);
        EXPECT_EQ(s.enable, c.enable);
        EXPECT_EQ(s.server, c.server);
        EXPECT_EQ(s.override, c.override);
    }
}

}  // namespace
}  // namespace velkora
