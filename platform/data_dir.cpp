#include "platform/data_dir.hpp"

#include <cstdlib>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

namespace velkora::platform {
namespace {
std::filesystem::path g_dataDir;

#ifdef _WIN32
std::filesystem::path envPath(const wchar_t* name) {
    const wchar_t* v = _wgetenv(name);
    return (v && *v) ? std::filesystem::path(v) : std::filesystem::path();
}
#else
std::filesystem::path envPath(const char* name) {
    const char* v = std::getenv(name);
    return (v && *v) ? std::filesystem::path(v) : std::filesystem::path();
}
#endif
}  // namespace

std::filesystem::path dataDirFromEnvironment() {
#ifdef _WIN32
    auto root = envPath(L"LOCALAPPDATA");
#else
    auto root = envPath("LOCALAPPDATA");
    if (root.empty()) {
        root = envPath("XDG_DATA_HOME");
        if (root.empty()) {
            auto home = envPath("HOME");
            if (!home.empty()) root = home / ".local" / "share";
        }
    }
#endif
    if (root.empty()) return std::filesystem::path(kDataFolderName);
    return root / kDataFolderName;
}

void makeDataDir(const std::filesystem::path& dir) {
#ifdef _WIN32
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
#else
    // Parent first, each level with 0755, the way the folder's own mode is meant.
    std::filesystem::path partial;
    for (const auto& part : dir) {
        partial /= part;
        ::mkdir(partial.c_str(), 0755);
    }
#endif
}

void setDataDir(std::filesystem::path dir) { g_dataDir = std::move(dir); }
const std::filesystem::path& dataDir() { return g_dataDir; }

}  // namespace velkora::platform
