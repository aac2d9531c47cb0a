#include "tests/support/temp_dir.hpp"

#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace velkora::test {
namespace fs = std::filesystem;

TempDir::TempDir(std::string_view tag) {
    // create_directory reports an existing folder, so a name is ours only once it is
    // made; the random part keeps processes and tests that run side by side apart.
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    const std::u8string prefix = u8"velkora-" + std::u8string(tag.begin(), tag.end()) + u8"-";
    std::error_code ec;
    const fs::path base = fs::temp_directory_path(ec);
    if (ec) throw std::runtime_error("no temporary folder: " + ec.message());
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto suffix = std::to_string(rng() % 0xFFFFFFFFFFull);
        fs::path candidate = base / fs::path(prefix + std::u8string(suffix.begin(), suffix.end()));
        if (fs::create_directory(candidate, ec)) {
            fs::permissions(candidate, fs::perms::owner_all, ec);
            path_ = std::move(candidate);
            return;
        }
        if (ec) break;
    }
    throw std::runtime_error("cannot make a temporary folder under " + base.string() + ": " + ec.message());
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
    if (this != &other) {
        remove();
        path_ = std::exchange(other.path_, {});
    }
    return *this;
}

TempDir::~TempDir() { remove(); }

fs::path TempDir::release() { return std::exchange(path_, {}); }

void TempDir::remove() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
    path_.clear();
}

std::string readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    // A read that fails midway (a /proc entry whose process just ended) throws from
    // libstdc++'s file buffer: that is a file that cannot be read, too.
    try {
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    } catch (const std::exception&) {
        return {};
    }
}

bool writeFile(const fs::path& file, std::string_view bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out.flush());
}

}  // namespace velkora::test
