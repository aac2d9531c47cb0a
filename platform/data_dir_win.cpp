/*
 * Finds and creates the data folder on Windows, reading the variable as wide text so non-ASCII
 * paths survive.
 */
#include <windows.h>

#include <cstdlib>

#include "platform/data_dir.hpp"

namespace velkora::platform {

std::filesystem::path dataDirFromEnvironment() {
    const wchar_t* v = _wgetenv(L"LOCALAPPDATA");
    return dataDirUnder((v && *v) ? std::filesystem::path(v) : std::filesystem::path());
}

void makeDataDir(const std::filesystem::path& dir) {
    // Taking an error code keeps a failed creation from throwing.
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
}

}  // namespace velkora::platform
