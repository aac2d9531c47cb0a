// The Run value in the real registry, read back with the system's `reg query`.
#include <gtest/gtest.h>

#include "desktop/autostart.hpp"
#include "platform/win32.hpp"
#include "tests/windows/support.hpp"

using namespace velkora;
using namespace velkora::wintest;

namespace {

constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
// The same key in the spelling `reg query` takes, with the root in the text instead of as a
// handle.
const std::string kRegRunKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";

std::string selfPath() {
    wchar_t path[MAX_PATH];
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    return platform::toUtf8(path);
}

// TearDown runs even after a failed assertion, so no test leaves a log-in entry for the test
// binary behind or affects the next test.
class RunValue : public ::testing::Test {
protected:
    void TearDown() override { RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey, L"VELKORA VPN"); }
};

}  // namespace

TEST_F(RunValue, WrittenReadBackAndRemoved) {
    EXPECT_EQ(autostartCommand(""), "0");
    EXPECT_EQ(autostartCommand("1"), "1");
    // Read through a separate tool, so a mistake shared by the code's own writer and reader would
    // still show.
    auto value = regQuery(kRegRunKey, "VELKORA VPN");
    ASSERT_TRUE(value);
    EXPECT_EQ(value->type, "REG_SZ");
    EXPECT_EQ(value->data, "\"" + selfPath() + "\" --background");
    EXPECT_EQ(autostartCommand(""), "1");
    EXPECT_EQ(autostartCommand("0"), "0");
    // The value itself must be gone, not just emptied.
    EXPECT_FALSE(regQuery(kRegRunKey, "VELKORA VPN"));
    EXPECT_EQ(autostartCommand("0"), "0") << "switching off what is off";
}

TEST_F(RunValue, AStaleValueReadsOffAndIsRewritten) {
    std::wstring stale = L"\"C:\\old place\\velkora-vpn.exe\" --background";
    // Written directly, since setAutostart can only name the running program. The quoting and
    // argument are right, so the path alone makes it stale.
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kRunKey, L"VELKORA VPN", REG_SZ, stale.c_str(),
                              static_cast<DWORD>((stale.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
    EXPECT_EQ(autostartCommand(""), "0");
    EXPECT_EQ(autostartCommand("1"), "1");
    auto value = regQuery(kRegRunKey, "VELKORA VPN");
    ASSERT_TRUE(value);
    EXPECT_EQ(value->data, "\"" + selfPath() + "\" --background");
}
