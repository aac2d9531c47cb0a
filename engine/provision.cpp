// Writes the engine carried inside the program to the core folder, only when the file
// there differs from it, through a temporary file so a cut-off write never looks complete.
#include "engine/provision.hpp"

#include <system_error>

#include "embedded/engine_payload.hpp"
#include "platform/data_dir.hpp"
#include "platform/memory.hpp"
#include "platform/private_file.hpp"
#include "platform/sha256.hpp"

namespace velkora {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMinPayload = 1024;

std::string shown(const fs::path& p) {
    auto u8 = p.u8string();
    return std::string(u8.begin(), u8.end());
}

std::string failure(const char* op, const fs::path& p, const std::error_code& ec) {
    return std::string(op) + " " + shown(p) + ": " + ec.message();
}

// The engine and its folder are the user's alone, like everything in the data folder.
constexpr fs::perms kMode0700 = fs::perms::owner_all;

}  // namespace

fs::path coreDir() { return platform::dataDir() / "core"; }

std::expected<fs::path, std::string> coreExe() {
    auto payload = embedded::engine_payload();
    auto result = coreExeWith(payload, coreDir());
    // Hashing and writing read the whole payload; the program has no other use for it.
    platform::dropReadOnlyPages(payload.data(), payload.size());
    return result;
}

std::expected<fs::path, std::string> coreExeWith(std::string_view payload, const fs::path& folder) {
    if (payload.size() < kMinPayload) return std::unexpected(std::string(kNoEngine));
    const fs::path target = folder / kEngineFileName;

    auto want = platform::sha256(payload);
    if (!want) return std::unexpected(want.error());
    if (auto have = platform::sha256File(target); have && *have == *want) return target;

    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(failure("mkdir", folder, ec));
    fs::permissions(folder, kMode0700, ec);  // a folder left by an earlier version is tightened

    fs::path temp = target;
    temp += ".new";
    if (auto w = platform::writeFile(temp, payload); !w)
        return std::unexpected(w.error().step + " " + shown(temp) + ": " + w.error().text);
    fs::permissions(temp, kMode0700, ec);
    if (ec) return std::unexpected(failure("chmod", temp, ec));

    // An old engine still running keeps its file on Windows: then the rename says why.
    fs::remove(target, ec);
    fs::rename(temp, target, ec);
    if (ec) return std::unexpected(failure("rename", temp, ec));
    return target;
}

}  // namespace velkora
