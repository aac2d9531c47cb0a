// Switching and restoring the per-user proxy in the real registry, read back with
// the system's `reg query`.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "desktop/system_proxy.hpp"
#include "platform/win32.hpp"
#include "tests/windows/support.hpp"

using namespace velkora;
using namespace velkora::wintest;

namespace {

constexpr const wchar_t* kKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
const std::string kRegKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// ASSERT_EQ works only in functions returning void, and a failure leaves just this helper: the
// calling test is marked as failed but runs on.
void putDword(const wchar_t* name, DWORD v) {
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kKey, name, REG_DWORD, &v, sizeof v), ERROR_SUCCESS);
}
void putString(const wchar_t* name, const std::wstring& v) {
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kKey, name, REG_SZ, v.c_str(),
                              static_cast<DWORD>((v.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
}
// The result is ignored on purpose, since the value may not be there.
void removeValue(const wchar_t* name) { RegDeleteKeyValueW(HKEY_CURRENT_USER, kKey, name); }
// Reads through the wide interface, so non-Latin text is compared without a console code page in
// between. A value of another type, or one longer than the buffer, gives nullopt. RegGetValueW
// guarantees the terminator that the conversion to wstring relies on.
std::optional<std::wstring> getString(const wchar_t* name) {
    wchar_t buf[1024];
    DWORD size = sizeof buf;
    if (RegGetValueW(HKEY_CURRENT_USER, kKey, name, RRF_RT_REG_SZ, nullptr, buf, &size) != ERROR_SUCCESS)
        return std::nullopt;
    return std::wstring(buf);
}

class RegistryProxy : public ::testing::Test {
protected:
    // Runs after a failed assertion too, so one test's proxy does not leak into the next. It
    // leaves ProxyEnable present as 0, which is why tests that need it absent remove it first. The
    // script address and the connection record are not handled here.
    void TearDown() override {
        removeValue(L"ProxyServer");
        removeValue(L"ProxyOverride");
        putDword(L"ProxyEnable", 0);
    }
    // Must match the file name setProxy() uses inside the folder it is given.
    std::filesystem::path saved() const { return dir.path() / "proxy-before.txt"; }
    ScratchFolder dir;
};

}  // namespace

// Follows a whole cycle with a user proxy in place: switch, switch again, restore. The registry is
// read by a separate program, so a mistake shared by the writing and reading code cannot hide.
TEST_F(RegistryProxy, SwitchesToTheEngineAndPutsTheUsersProxyBack) {
    putDword(L"ProxyEnable", 1);
    putString(L"ProxyServer", L"10.1.2.3:3128");
    putString(L"ProxyOverride", L"*.corp.example;<local>");

    ASSERT_TRUE(setProxy(systemProxyStore(), dir.path(), "127.0.0.1:10809"));
    auto enable = regQuery(kRegKey, "ProxyEnable");
    auto server = regQuery(kRegKey, "ProxyServer");
    auto bypass = regQuery(kRegKey, "ProxyOverride");
    ASSERT_TRUE(enable && server && bypass);
    EXPECT_EQ(enable->type, "REG_DWORD");
    EXPECT_EQ(enable->data, "0x1");
    EXPECT_EQ(server->type, "REG_SZ");
    EXPECT_EQ(server->data, "127.0.0.1:10809");
    EXPECT_EQ(bypass->type, "REG_SZ");
    EXPECT_EQ(bypass->data, kProxyBypass);
    // One line each for the enable number, the server and the bypass list, in that order, each
    // ended by a newline.
    EXPECT_EQ(readFile(saved()), "1\n10.1.2.3:3128\n*.corp.example;<local>\n");

    // A second switch keeps the first record: the engine's own values are never saved.
    ASSERT_TRUE(setProxy(systemProxyStore(), dir.path(), "127.0.0.1:10809"));
    EXPECT_EQ(readFile(saved()), "1\n10.1.2.3:3128\n*.corp.example;<local>\n");

    restoreProxy(systemProxyStore(), dir.path());
    enable = regQuery(kRegKey, "ProxyEnable");
    server = regQuery(kRegKey, "ProxyServer");
    bypass = regQuery(kRegKey, "ProxyOverride");
    ASSERT_TRUE(enable && server && bypass);
    EXPECT_EQ(enable->data, "0x1");
    EXPECT_EQ(server->data, "10.1.2.3:3128");
    EXPECT_EQ(bypass->data, "*.corp.example;<local>");
    // The record must go once it is restored; left behind, it would pass for the user's settings
    // at the next switch.
    EXPECT_FALSE(std::filesystem::exists(saved()));
}

TEST_F(RegistryProxy, UserWithoutProxyGetsTheValuesDeletedAgain) {
    removeValue(L"ProxyEnable");
    removeValue(L"ProxyServer");
    removeValue(L"ProxyOverride");
    ASSERT_TRUE(setProxy(systemProxyStore(), dir.path(), "127.0.0.1:10809"));
    // An absent ProxyEnable is recorded as 0 and absent texts as empty lines.
    EXPECT_EQ(readFile(saved()), "0\n\n\n");
    restoreProxy(systemProxyStore(), dir.path());
    // Exactly as the user had it: values that did not exist are gone again.
    EXPECT_FALSE(regQuery(kRegKey, "ProxyEnable"));
    EXPECT_FALSE(regQuery(kRegKey, "ProxyServer"));
    EXPECT_FALSE(regQuery(kRegKey, "ProxyOverride"));
}

namespace {
constexpr const wchar_t* kConnections =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";

// A value exactly as stored: its type and bytes; type 0 and no bytes when absent.
std::pair<DWORD, std::vector<BYTE>> raw(const wchar_t* key, const wchar_t* name) {
    DWORD type = 0, size = 0;
    // RRF_NOEXPAND keeps a REG_EXPAND_SZ value as stored; without it, %PROXYHOST% could come back
    // replaced and the comparison would not be about the stored bytes.
    if (RegGetValueW(HKEY_CURRENT_USER, key, name, RRF_RT_ANY | RRF_NOEXPAND, &type, nullptr, &size) != ERROR_SUCCESS)
        return {0, {}};
    std::vector<BYTE> data(size);
    RegGetValueW(HKEY_CURRENT_USER, key, name, RRF_RT_ANY | RRF_NOEXPAND, &type, data.data(), &size);
    // The second call reports the bytes really delivered, which may be fewer than the room first
    // asked for.
    data.resize(size);
    return {type, data};
}
void putRaw(const wchar_t* key, const wchar_t* name, DWORD type, const std::vector<BYTE>& data) {
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, key, name, type, data.data(), static_cast<DWORD>(data.size())),
              ERROR_SUCCESS);
}
// Includes the terminating null, so the bytes equal those of an ordinary registry text.
std::vector<BYTE> wideBytes(const std::wstring& s) {
    auto* p = reinterpret_cast<const BYTE*>(s.c_str());
    return std::vector<BYTE>(p, p + (s.size() + 1) * sizeof(wchar_t));
}
}  // namespace

// A configuration script or automatic detection would send traffic around the
// engine: both are off while the proxy is ours, and every value comes back exactly,
// with its type, afterwards.
TEST_F(RegistryProxy, AutomaticConfigurationIsSuspendedAndEverythingComesBackExactly) {
    // The settings dialog's record: version, counter, flags (direct | script | detect), then more.
    std::vector<BYTE> record = {0x46, 0, 0, 0, 7, 0, 0, 0, 0x0D, 0, 0, 0, 0, 0, 0, 0, 0xAA, 0xBB};
    // The flags 0x0D are 1 + 4 + 8, so both automatic bits are set beside one that must survive.
    // The two last bytes show that data after the flags is carried along too.
    putRaw(kConnections, L"DefaultConnectionSettings", REG_BINARY, record);
    putRaw(kKey, L"AutoConfigURL", REG_SZ, wideBytes(L"http://wpad.corp/proxy.pac"));
    // An expandable type with an unexpanded variable: a restore that went through plain text would
    // bring it back as REG_SZ, and the comparison of types would catch it.
    putRaw(kKey, L"ProxyServer", REG_EXPAND_SZ, wideBytes(L"%PROXYHOST%:3128"));
    // Two values are left absent so that the same restore has to delete some values and rewrite
    // others.
    removeValue(L"ProxyEnable");
    removeValue(L"ProxyOverride");
    const wchar_t* names[] = {L"ProxyEnable", L"ProxyServer", L"ProxyOverride", L"AutoConfigURL"};
    std::vector<std::pair<DWORD, std::vector<BYTE>>> before;
    for (auto* n : names) before.push_back(raw(kKey, n));

    ASSERT_TRUE(setProxy(systemProxyStore(), dir.path(), "127.0.0.1:10809"));
    // Type 0 is how raw() reports an absent value.
    EXPECT_EQ(raw(kKey, L"AutoConfigURL").first, 0u);
    auto suspended = raw(kConnections, L"DefaultConnectionSettings");
    auto expected = record;
    expected[8] = 0x01;  // only the two automatic flags cleared
    EXPECT_EQ(suspended.second, expected);
    EXPECT_EQ(regQuery(kRegKey, "ProxyServer")->data, "127.0.0.1:10809");

    restoreProxy(systemProxyStore(), dir.path());
    for (std::size_t i = 0; i < std::size(names); ++i) {
        SCOPED_TRACE(platform::toUtf8(names[i]));
        EXPECT_EQ(raw(kKey, names[i]), before[i]);
    }
    EXPECT_EQ(raw(kConnections, L"DefaultConnectionSettings"), std::make_pair(DWORD(REG_BINARY), record));
    EXPECT_FALSE(std::filesystem::exists(saved()));
    // TearDown() does not remove these two, so the test clears them itself.
    RegDeleteKeyValueW(HKEY_CURRENT_USER, kKey, L"AutoConfigURL");
    RegDeleteKeyValueW(HKEY_CURRENT_USER, kConnections, L"DefaultConnectionSettings");
}

// The saved record names the same address the registry points at, so putting it back literally
// would leave the user on an engine that may no longer run. The proxy is expected off and the
// server gone, although the record says 1; the bypass list still comes from the record.
TEST_F(RegistryProxy, LeftoverOfOurOwnEngineIsSwitchedOff) {
    {
        // The inner block closes the stream, so the text is on disk before restoreProxy() reads
        // it. Binary mode keeps each newline a single byte.
        std::ofstream f(saved(), std::ios::binary);
        f << "1\n127.0.0.1:10809\nlocalhost;<local>\n";
    }
    putDword(L"ProxyEnable", 1);
    putString(L"ProxyServer", L"127.0.0.1:10809");
    restoreProxy(systemProxyStore(), dir.path());
    EXPECT_EQ(regQuery(kRegKey, "ProxyEnable")->data, "0x0");
    EXPECT_FALSE(regQuery(kRegKey, "ProxyServer"));
    EXPECT_EQ(regQuery(kRegKey, "ProxyOverride")->data, "localhost;<local>");
    EXPECT_FALSE(std::filesystem::exists(saved()));
}

TEST_F(RegistryProxy, NonLatinTextsSurviveTheRoundTrip) {
    const std::wstring bypass = L"*.пример.рф;*.例え.jp;<local>";
    putDword(L"ProxyEnable", 1);
    putString(L"ProxyServer", L"прокси.рф:8080");
    putString(L"ProxyOverride", bypass);
    ASSERT_TRUE(setProxy(systemProxyStore(), dir.path(), "127.0.0.1:10809"));
    // The file is compared as narrow text and the registry as wide text, so the conversion is
    // checked in both directions.
    EXPECT_EQ(readFile(saved()), "1\nпрокси.рф:8080\n*.пример.рф;*.例え.jp;<local>\n");
    restoreProxy(systemProxyStore(), dir.path());
    EXPECT_EQ(getString(L"ProxyServer"), L"прокси.рф:8080");
    EXPECT_EQ(getString(L"ProxyOverride"), bypass);
}

TEST_F(RegistryProxy, ValuesOfTheWrongTypeReadAsMissing) {
    putString(L"ProxyEnable", L"1");  // a text, not a number
    removeValue(L"ProxyServer");
    DWORD n = 5;
    // A number where a text belongs, the reverse of the case above; neither may reach the saved
    // record.
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kKey, L"ProxyOverride", REG_DWORD, &n, sizeof n), ERROR_SUCCESS);
    ASSERT_TRUE(setProxy(systemProxyStore(), dir.path(), "127.0.0.1:10809"));
    EXPECT_EQ(readFile(saved()), "0\n\n\n");
}

// Every session closes its key: a leak would show as a growing handle count.
TEST_F(RegistryProxy, NoKeyIsLeftOpen) {
    // One full round before the baseline, so handles that are opened once and kept, for instance
    // by libraries loaded on first use, are not taken for a leak.
    ASSERT_TRUE(setProxy(systemProxyStore(), dir.path(), "127.0.0.1:10809"));
    restoreProxy(systemProxyStore(), dir.path());
    DWORD before = 0, after = 0;
    ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &before));
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(setProxy(systemProxyStore(), dir.path(), "127.0.0.1:10809"));
        restoreProxy(systemProxyStore(), dir.path());
        restoreProxy(systemProxyStore(), dir.path());  // nothing saved: opens nothing
    }
    ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &after));
    // The margin allows for unrelated handles that come and go. A single key left open in each of
    // the 50 rounds would add 50 and go well past it.
    EXPECT_LT(after, before + 10);
}

// WinINet is not linked: the notification finds it at run time, and tolerates
// Wine's refusal of the second option.
TEST(WinInetRefresh, LoadsWinInetOnlyWhenCalled) {
    // Holds only in a process where nothing has loaded the library yet; since refresh() never
    // unloads it, an earlier call in the same process would make this fail.
    EXPECT_EQ(GetModuleHandleW(L"wininet.dll"), nullptr);
    systemProxyStore().refresh();
    EXPECT_NE(GetModuleHandleW(L"wininet.dll"), nullptr);
    // The second call covers the case where the library is already loaded; refresh() returns
    // nothing, so getting through it is the whole check.
    systemProxyStore().refresh();
}
