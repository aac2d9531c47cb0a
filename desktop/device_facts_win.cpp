// Device facts on Windows: the machine GUID and the build number from the registry.
#include "desktop/device_facts.hpp"
#include "platform/win32.hpp"

namespace velkora {

std::string hwid() {
    // The 64-bit view: a 32-bit view would read a different (or no) value.
    platform::UniqueKey key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", 0,
                      KEY_QUERY_VALUE | KEY_WOW64_64KEY, key.put()) != ERROR_SUCCESS)
        return deviceIdFrom("win", std::nullopt);
    return deviceIdFrom("win", platform::readRegistryString(key.get(), L"MachineGuid"));
}

std::string osVersion() {
    platform::UniqueKey key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", 0, KEY_QUERY_VALUE,
                      key.put()) != ERROR_SUCCESS)
        return windowsVersionName(std::nullopt);
    return windowsVersionName(platform::readRegistryString(key.get(), L"CurrentBuild").value_or(""));
}

}  // namespace velkora
