/*
 * Builds the data folder's path and keeps the chosen one in an unlocked global, which stays empty
 * until setDataDir runs.
 */
#include "platform/data_dir.hpp"

namespace velkora::platform {
namespace {
std::filesystem::path g_dataDir;
}  // namespace

std::filesystem::path dataDirUnder(const std::filesystem::path& root) {
    if (root.empty()) return std::filesystem::path(kDataFolderName);
    return root / kDataFolderName;
}

void setDataDir(std::filesystem::path dir) { g_dataDir = std::move(dir); }
const std::filesystem::path& dataDir() { return g_dataDir; }

}  // namespace velkora::platform
