#include "platform/data_dir.hpp"

namespace velkora::platform {
namespace {
std::filesystem::path g_dataDir;
std::string g_unwritable;
}  // namespace

std::filesystem::path dataDirUnder(const std::filesystem::path& root) {
    if (root.empty()) return std::filesystem::path(kDataFolderName);
    return root / kDataFolderName;
}

void setDataDir(std::filesystem::path dir) { g_dataDir = std::move(dir); }
const std::filesystem::path& dataDir() { return g_dataDir; }

void setUnwritableDataDir(std::string shown) { g_unwritable = std::move(shown); }
const std::string& unwritableDataDir() { return g_unwritable; }

std::string shownDataDir(const std::filesystem::path& dir) {
    std::error_code ec;
    auto full = std::filesystem::absolute(dir, ec);
    auto u8 = (ec ? dir : full).u8string();
    return std::string(u8.begin(), u8.end());
}

}  // namespace velkora::platform
