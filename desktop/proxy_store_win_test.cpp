// Switching and restoring the per-user proxy in the real registry, read back with
// the system's `reg query`.
#include <gtest/gtest.h>

#include "desktop/system_proxy.hpp"
#include "platform/win32.hpp"
#include "tests/windows/support.hpp"

using namespace velkora;
using namespace velkora::wintest;

namespace {

constexpr const wchar_t* kKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
const std::string kRegKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

void putDword(const wchar_t* name, DWORD v) {
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kKey, name, REG_DWORD, &v, sizeof v), ERROR_SUCCESS);
}
void putString(const wchar_t* name, const std::wstring& v) {
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kKey, name, REG_SZ, v.c_str(),
                              static_cast<DWORD>((v.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
}
void removeValue(const wchar_t* name) { RegDeleteKeyValueW(HKEY_CURRENT_USER, kKey, name); }
std::optional<std::wstring> getString(const wchar_t* name) {
    wchar_t buf[1024];
    DWORD size = sizeof buf;
    if (RegGetValueW(HKEY_CURRENT_USER, kKey, name, RRF_RT_REG_SZ, nullptr, buf, &size) != ERROR_SUCCESS)
        return std::nullopt;
    return std::wstring(buf);
}

class RegistryProxy : public ::testing::Test {
protected:
    void TearDown() override {
        removeValue(L"ProxyServer");
        removeValue(L"ProxyOverride");
        putDword(L"ProxyEnable", 0);
    }
    std::filesystem::path saved() const { return dir.path() / "proxy-before.txt"; }
    ScratchFolder dir;
};

}  // namespace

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
    EXPECT_FALSE(std::filesystem::exists(saved()));
}

TEST_F(RegistryProxy, UserWithoutProxyGetsTheValuesDeletedAgain) {
    removeValue(L"ProxyEnable");
    removeValue(L"ProxyServer");
    removeValue(L"ProxyOverride");
    ASSERT_TRUE(setProxy(systemProxyStore(), dir.path(), "127.0.0.1:10809"));
    EXPECT_EQ(readFile(saved()), "0\n\n\n");
    restoreProxy(systemProxyStore(), dir.path());
    auto enable = regQuery(kRegKey, "ProxyEnable");
    ASSERT_TRUE(enable);
    EXPECT_EQ(enable->type, "REG_DWORD");
    EXPECT_EQ(enable->data, "0x0");
    EXPECT_FALSE(regQuery(kRegKey, "ProxyServer"));
    EXPECT_FALSE(regQuery(kRegKey, "ProxyOverride"));
}

TEST_F(RegistryProxy, LeftoverOfOurOwnEngineIsSwitchedOff) {
    {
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
    EXPECT_EQ(readFile(saved()), "1\nпрокси.рф:8080\n*.пример.рф;*.例え.jp;<local>\n");
    restoreProxy(systemProxyStore(), dir.path());
    EXPECT_EQ(getString(L"ProxyServer"), L"прокси.рф:8080");
    EXPECT_EQ(getString(L"ProxyOverride"), bypass);
}

TEST_F(RegistryProxy, ValuesOfTheWrongTypeReadAsMissing) {
    putString(L"ProxyEnable", L"1");  // a text, not a number
    removeValue(L"ProxyServer");
    DWORD n = 5;
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kKey, L"ProxyOverride", REG_DWORD, &n, sizeof n), ERROR_SUCCESS);
    ASSERT_TRUE(setProxy(systemProxyStore(), dir.path(), "127.0.0.1:10809"));
    EXPECT_EQ(readFile(saved()), "0\n\n\n");
}

// Every session closes its key: a leak would show as a growing handle count.
TEST_F(RegistryProxy, NoKeyIsLeftOpen) {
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
    EXPECT_LT(after, before + 10);
}

// WinINet is not linked: the notification finds it at run time, and tolerates
// Wine's refusal of the second option.
TEST(WinInetRefresh, LoadsWinInetOnlyWhenCalled) {
    EXPECT_EQ(GetModuleHandleW(L"wininet.dll"), nullptr);
    systemProxyStore().refresh();
    EXPECT_NE(GetModuleHandleW(L"wininet.dll"), nullptr);
    systemProxyStore().refresh();
}
