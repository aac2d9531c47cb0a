#include <sys/stat.h>

#include <cstdlib>

#include "platform/data_dir.hpp"

namespace velkora::platform {
namespace {
std::filesystem::path envPath(const char* name) {
    const char* v = std::getenv(name);
    return (v && *v) ? std::filesystem::path(v) : std::filesystem::path();
}
}  // namespace

std::filesystem::path dataDirFromEnvironment() {
    auto root = envPath("LOCALAPPDATA");
    if (root.empty()) root = envPath("XDG_DATA_HOME");
    if (root.empty()) {
        auto home = envPath("HOME");
        if (!home.empty()) root = home / ".local" / "share";
    }
    return dataDirUnder(root);
}

void makeDataDir(const std::filesystem::path& dir) {
    // Parent first, each level with 0755, the way the folder's own mode is meant.
    std::filesystem::path partial;
    for (const auto& part : dir) {
        partial /= part;
        ::mkdir(partial.c_str(), 0755);
    }
}

}  // namespace velkora::platform
