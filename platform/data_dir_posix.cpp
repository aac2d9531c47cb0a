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
    // Missing parents get the usual 0755; the folder itself is the user's alone (it
    // holds the log, the servers' credentials and the saved proxy set-up), and one
    // left by an earlier version with wider bits is tightened.
    std::filesystem::path partial;
    for (const auto& part : dir) {
        partial /= part;
        ::mkdir(partial.c_str(), partial == dir ? 0700 : 0755);
    }
    (void)::chmod(dir.c_str(), 0700);
}

}  // namespace velkora::platform
