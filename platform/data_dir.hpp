#pragma once
// The per-user data folder that holds every file of the program.
#include <filesystem>
#include <string>

namespace velkora::platform {

// The folder name under the per-user application data root.
inline constexpr const char* kDataFolderName = "VELKORA VPN";

// Computes the folder from the environment: LOCALAPPDATA joined with the folder
// name (bare relative name when unset or empty). On Linux without LOCALAPPDATA it
// falls back to $XDG_DATA_HOME or ~/.local/share.
std::filesystem::path dataDirFromEnvironment();

// The folder name under `root`; the bare relative name when `root` is empty.
std::filesystem::path dataDirUnder(const std::filesystem::path& root);

// Creates the folder with all missing parents. On Linux the folder itself gets
// permission bits 0700 (also when it already existed), its parents 0755 (before the
// umask); the per-user folder on Windows already keeps other users out. Failures
// are left to the writes that come later.
void makeDataDir(const std::filesystem::path& dir);

// Process-wide value, set once at start-up before any other task runs.
void setDataDir(std::filesystem::path dir);
const std::filesystem::path& dataDir();

// The folder as the user is shown it (absolute, UTF-8), once start-up found that it
// cannot be written; empty while it can. Set once at start-up before any other task runs.
void setUnwritableDataDir(std::string shown);
const std::string& unwritableDataDir();
// The folder as the user is shown it: absolute when that can be known, UTF-8.
std::string shownDataDir(const std::filesystem::path& dir);

}  // namespace velkora::platform
