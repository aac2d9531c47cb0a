// Autostart on Windows: the value "VELKORA VPN" under the user's Run key, which
// the shell starts at log-in.
#include "desktop/autostart.hpp"

#include <windows.h>

#include "platform/win32.hpp"

namespace velkora {
namespace {

constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* kValueName = L"VELKORA VPN";

// GetModuleFileNameW gives no length in advance: a result equal to the buffer size means the path
// was cut. With 260 characters of room, a 259-character path fits, while a 260-character one
// returns 260, so the buffer grows to 520 and the call is repeated.
std::expected<std::string, std::string> ownPath() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return std::unexpected(platform::lastErrorText());
        if (n < path.size()) {
            // Drops the unused NULs, which would otherwise become part of the path and spoil the
            // comparison.
            path.resize(n);
            return platform::toUtf8(path);
        }
        path.resize(path.size() * 2);
    }
}

}  // namespace

std::expected<bool, std::string> autostartEnabled() {
    auto self = ownPath();
    if (!self) return std::unexpected("Не удалось прочитать автозапуск: " + self.error());
    platform::UniqueKey key;
    LSTATUS opened = RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_QUERY_VALUE, key.put());
    // A user without a Run key has nothing started from it, so this is "off" and not an error.
    if (opened == ERROR_FILE_NOT_FOUND) return false;
    if (opened != ERROR_SUCCESS)
        return std::unexpected("Не удалось прочитать автозапуск: " + platform::systemErrorText(opened));
    auto value = platform::readRegistryString(key.get(), kValueName);
    // No string under our name also reads as off; a string that starts another program does too.
    return value && runValueStarts(*value, *self);
}

std::expected<void, std::string> setAutostart(bool on) {
    const std::string failed = on ? "Не удалось включить автозапуск: " : "Не удалось выключить автозапуск: ";
    platform::UniqueKey key;
    // Opens the key or creates it when missing, so switching on works for a fresh user. Only the
    // right to set values is requested, which also covers deleting one.
    LSTATUS opened = RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, key.put(),
                                     nullptr);
    if (opened != ERROR_SUCCESS) return std::unexpected(failed + platform::systemErrorText(opened));
    if (!on) {
        LSTATUS removed = RegDeleteValueW(key.get(), kValueName);
        // An absent value is already the wanted state, so switching off twice succeeds.
        if (removed != ERROR_SUCCESS && removed != ERROR_FILE_NOT_FOUND)
            return std::unexpected(failed + platform::systemErrorText(removed));
        return {};
    }
    auto self = ownPath();
    if (!self) return std::unexpected(failed + self.error());
    std::wstring value = platform::toWide(runValue(*self));
    // The size is in bytes and must include the final NUL: 10 characters are passed as 22 bytes.
    LSTATUS set = RegSetValueExW(key.get(), kValueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                 static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    if (set != ERROR_SUCCESS) return std::unexpected(failed + platform::systemErrorText(set));
    return {};
}

}  // namespace velkora
