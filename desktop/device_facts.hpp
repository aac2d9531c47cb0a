#pragma once
// Facts about this computer that the page sends to the service.
// device_facts_win.cpp / device_facts_linux.cpp read the sources; the mapping
// from the raw facts to the reported text is portable and lives here.
#include <optional>
#include <string>
#include <string_view>

namespace velkora {

// Stable device identifier: "<os>-" + 32 lower-case hex digits, or "<os>-unknown-0000".
std::string hwid();
// The operating system's display name ("Windows 11", "Windows 10", "Windows";
// on Linux the distribution's name or "Linux").
std::string osVersion();

// The bridge's fixed "model" and "version" answers for this operating system.
#ifdef _WIN32
inline constexpr std::string_view kDeviceModel = "Windows PC";
inline constexpr std::string_view kClientVersion = "1.0 (Windows)";
#else
inline constexpr std::string_view kDeviceModel = "Linux PC";
inline constexpr std::string_view kClientVersion = "1.0 (Linux)";
#endif

// prefix + "-" + the first 16 bytes of SHA-256("velkora-dsk:" + machineId) in hex;
// prefix + "-unknown-0000" when the machine's identity is missing or empty.
// machineId is hashed exactly as stored: no trimming, no change of case.
std::string deviceIdFrom(std::string_view prefix, const std::optional<std::string>& machineId);

// Windows: nullopt when the version key cannot be opened ("Windows"); otherwise the
// CurrentBuild text (empty when unreadable): builds from 22000 are "Windows 11".
std::string windowsVersionName(const std::optional<std::string>& currentBuild);

// Linux: PRETTY_NAME of an os-release text (quotes removed), else "Linux".
std::string linuxVersionName(std::string_view osRelease);

}  // namespace velkora
