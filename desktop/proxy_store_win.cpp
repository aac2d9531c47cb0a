// The per-user WinINet proxy settings in the registry, and the notification that
// makes running programs read them again.
#include "desktop/proxy_store.hpp"
#include "platform/win32.hpp"

namespace velkora {
namespace {

using platform::toUtf8;
using platform::toWide;

constexpr const wchar_t* kSettingsKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

std::unexpected<std::string> failure(LSTATUS rc) { return std::unexpected(platform::systemErrorText(rc)); }

class RegistryProxyKey final : public ProxyKey {
public:
    explicit RegistryProxyKey(platform::UniqueKey key) : key_(std::move(key)) {}

    std::optional<std::uint32_t> readEnable() override {
        DWORD type = 0;
        unsigned long long value = 0;
        DWORD size = sizeof value;
        if (RegQueryValueExW(key_.get(), L"ProxyEnable", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) !=
            ERROR_SUCCESS)
            return std::nullopt;
        if (type == REG_DWORD && size == 4) return static_cast<std::uint32_t>(value & 0xFFFFFFFFu);
        if (type == REG_QWORD && size == 8 && value <= 0xFFFFFFFFu) return static_cast<std::uint32_t>(value);
        return std::nullopt;
    }
    std::optional<std::string> readServer() override { return readString(L"ProxyServer"); }
    std::optional<std::string> readOverride() override { return readString(L"ProxyOverride"); }

    std::expected<void, std::string> writeEnable(std::uint32_t value) override {
        DWORD v = value;
        LSTATUS rc = RegSetValueExW(key_.get(), L"ProxyEnable", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
        if (rc != ERROR_SUCCESS) return failure(rc);
        return {};
    }
    std::expected<void, std::string> writeServer(std::string_view value) override {
        return writeString(L"ProxyServer", value);
    }
    std::expected<void, std::string> writeOverride(std::string_view value) override {
        return writeString(L"ProxyOverride", value);
    }
    std::expected<void, std::string> deleteServer() override { return deleteValue(L"ProxyServer"); }
    std::expected<void, std::string> deleteOverride() override { return deleteValue(L"ProxyOverride"); }

private:
    std::optional<std::string> readString(const wchar_t* name) { return platform::readRegistryString(key_.get(), name); }

    std::expected<void, std::string> writeString(const wchar_t* name, std::string_view value) {
        std::wstring w = toWide(value);
        LSTATUS rc = RegSetValueExW(key_.get(), name, 0, REG_SZ, reinterpret_cast<const BYTE*>(w.c_str()),
                                    static_cast<DWORD>((w.size() + 1) * sizeof(wchar_t)));
        if (rc != ERROR_SUCCESS) return failure(rc);
        return {};
    }

    std::expected<void, std::string> deleteValue(const wchar_t* name) {
        LSTATUS rc = RegDeleteValueW(key_.get(), name);
        if (rc != ERROR_SUCCESS) return failure(rc);
        return {};
    }

    platform::UniqueKey key_;  // closed with the session, whichever way it ends
};

class RegistryProxyStore final : public ProxyStore {
public:
    std::expected<std::unique_ptr<ProxyKey>, std::string> open(Access access) override {
        REGSAM rights = access == Access::QueryAndSet ? KEY_QUERY_VALUE | KEY_SET_VALUE : KEY_SET_VALUE;
        platform::UniqueKey key;
        LSTATUS rc = RegOpenKeyExW(HKEY_CURRENT_USER, kSettingsKey, 0, rights, key.put());
        if (rc != ERROR_SUCCESS) return failure(rc);
        return std::make_unique<RegistryProxyKey>(std::move(key));
    }

    void refresh() override {
        // wininet.dll is not one of the libraries the program links, so it is found
        // at run time, and only in the system folder. It stays loaded: unloading a
        // library that may have started threads of its own is never safe.
        HMODULE wininet = LoadLibraryExW(L"wininet.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (!wininet) return;
        using SetOption = BOOL(WINAPI*)(void*, DWORD, void*, DWORD);
        auto set = reinterpret_cast<SetOption>(reinterpret_cast<void*>(GetProcAddress(wininet, "InternetSetOptionW")));
        if (!set) return;
        constexpr DWORD kSettingsChanged = 39;  // INTERNET_OPTION_SETTINGS_CHANGED
        constexpr DWORD kRefresh = 37;          // INTERNET_OPTION_REFRESH
        set(nullptr, kSettingsChanged, nullptr, 0);
        set(nullptr, kRefresh, nullptr, 0);
    }
};

}  // namespace

ProxyStore& systemProxyStore() {
    static RegistryProxyStore store;
    return store;
}

}  // namespace velkora
