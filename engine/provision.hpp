#pragma once
// Writes the engine carried inside the program out to the data folder when needed.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace velkora {

inline constexpr std::string_view kNoEngine = "ядро не вшито в сборку";

#ifdef _WIN32
inline constexpr const char* kEngineFileName = "xray.exe";
#else
inline constexpr const char* kEngineFileName = "xray";
#endif

// The "core" folder inside the data folder: the engine's file and working folder.
std::filesystem::path coreDir();

// Makes sure coreDir()/kEngineFileName holds exactly the embedded engine and returns its
// full path. Errors are the system's text (or kNoEngine when the build carries none).
std::expected<std::filesystem::path, std::string> coreExe();

// The same for a given payload and folder.
std::expected<std::filesystem::path, std::string> coreExeWith(std::string_view payload,
                                                              const std::filesystem::path& folder);

}  // namespace velkora
