// Device facts from the machine's registry. The tests own their Wine prefix, so
// they may change the machine-wide values and put them back afterwards.
#include <gtest/gtest.h>

#include "desktop/device_facts.hpp"
#include "platform/win32.hpp"

using namespace velkora;

namespace {

// Sets (or with nullopt deletes) a machine value for the time of one test.
class MachineValue {
public:
    // The old value is read before the new one is written, otherwise there would be nothing to put
    // back. The key and name are kept as bare pointers, so they must outlive the object; the
    // callers pass literals and constants.
    MachineValue(const wchar_t* key, const wchar_t* name, std::optional<std::wstring> value) : key_(key), name_(name) {
        platform::UniqueKey k;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key_, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, k.put()) == ERROR_SUCCESS)
            if (auto old = platform::readRegistryString(k.get(), name_)) old_ = platform::toWide(*old);
        set(value);
    }
    // If the value did not exist before, old_ is still empty and this deletes what the test wrote.
    ~MachineValue() { set(old_); }

private:
    // Uses the 64-bit view, the same one hwid() reads; writing to another view could leave hwid()
    // seeing the old GUID.
    void set(const std::optional<std::wstring>& v) {
        platform::UniqueKey k;
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, key_, 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, k.put(),
                            nullptr) != ERROR_SUCCESS) {
            ADD_FAILURE() << "cannot open the machine key";
            return;
        }
        // The size is in bytes and includes the terminating zero: L"22000" is stored as 6 * 2 = 12
        // bytes.
        if (v)
            RegSetValueExW(k.get(), name_, 0, REG_SZ, reinterpret_cast<const BYTE*>(v->c_str()),
                           static_cast<DWORD>((v->size() + 1) * sizeof(wchar_t)));
        else
            RegDeleteValueW(k.get(), name_);
    }
    const wchar_t* key_;
    const wchar_t* name_;
    std::optional<std::wstring> old_;
};

constexpr const wchar_t* kCrypto = L"SOFTWARE\\Microsoft\\Cryptography";
constexpr const wchar_t* kVersion = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

}  // namespace

TEST(WinDeviceFacts, IdentifierIsTheHashOfTheMachineGuidAsStored) {
    {
        // The block ends the life of guid, so the machine's own value is back before the next
        // block saves and replaces it.
        MachineValue guid(kCrypto, L"MachineGuid", L"6f1c0d2e-8a4b-4c3d-9e5f-0a1b2c3d4e5f");
        EXPECT_EQ(hwid(), "win-011c26af24a960e2a3c79ca14e02c235");
    }
    {
        // The same GUID in capitals must give another identifier, because the text is hashed
        // without changing its case.
        MachineValue guid(kCrypto, L"MachineGuid", L"6F1C0D2E-8A4B-4C3D-9E5F-0A1B2C3D4E5F");
        EXPECT_EQ(hwid(), "win-ccca6b1a8fd2a5894bf76b07b0a8991b");
    }
    {
        // A deleted value and an empty one, tried next, both end in the fallback identifier.
        MachineValue guid(kCrypto, L"MachineGuid", std::nullopt);
        EXPECT_EQ(hwid(), "win-unknown-0000");
    }
    {
        MachineValue guid(kCrypto, L"MachineGuid", L"");
        EXPECT_EQ(hwid(), "win-unknown-0000");
    }
    // The prefix's own GUID gives a stable identifier of the right form.
    auto id = hwid();
    EXPECT_EQ(id.size(), 36u) << id;
    EXPECT_EQ(id, hwid());
}

TEST(WinDeviceFacts, VersionNameFollowsTheBuildNumber) {
    struct Case {
        std::optional<std::wstring> build;
        const char* name;
    } cases[] = {
        {L"22000", "Windows 11"}, {L"26100", "Windows 11"}, {L"21999", "Windows 10"}, {L"19045", "Windows 10"},
        {L"7601", "Windows 10"},  {L"", "Windows 10"},      {std::nullopt, "Windows 10"},
    };
    // A missing build deletes only the value. The key itself still opens, so osVersion() passes on
    // an empty text and the answer is "Windows 10", not the bare "Windows".
    for (const auto& c : cases) {
        MachineValue build(kVersion, L"CurrentBuild", c.build);
        EXPECT_EQ(osVersion(), c.name) << (c.build ? platform::toUtf8(*c.build) : "missing");
    }
}
