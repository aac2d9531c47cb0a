// The parts of hashing that are the same everywhere: one-shot, file streaming, hex.
#include "platform/sha256.hpp"
#include "platform/secret.hpp"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

namespace velkora::platform {

std::expected<Sha256Digest, std::string> sha256(std::string_view data) {
    Sha256 hash;
    hash.update(data);
    return hash.finish();
}

namespace {
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

std::FILE* openForReading(const std::filesystem::path& file) {
#ifdef _WIN32
    // On Windows a path holds wide characters, so the wide open call takes its name unconverted;
    // "rb" keeps line ends and Ctrl+Z bytes from being translated before they are hashed.
    return _wfopen(file.c_str(), L"rb");
#else
    return std::fopen(file.c_str(), "rb");
#endif
}
}  // namespace

std::expected<Sha256Digest, std::string> sha256File(const std::filesystem::path& file) {
    // u8string yields char8_t, which std::string does not accept, so the bytes are copied; error
    // texts then carry the name as UTF-8.
    auto name = file.u8string();
    std::string shown(name.begin(), name.end());
    std::unique_ptr<std::FILE, FileCloser> f(openForReading(file));
    if (!f) return std::unexpected("open " + shown + ": " + std::error_code(errno, std::generic_category()).message());
    // Large reads keep the hash, not the system calls, the cost.
    std::vector<char> buffer(1 << 20);
    Sha256 hash;
    for (;;) {
        std::size_t n = std::fread(buffer.data(), 1, buffer.size(), f.get());
        if (n > 0) hash.update({buffer.data(), n});
        // fread falls short only at the end of the file or on an error, and ferror tells which. A
        // file of exactly 1 MiB needs a second read, which returns 0.
        if (n < buffer.size()) {
            if (std::ferror(f.get())) return std::unexpected("read " + shown + ": input/output error");
            break;
        }
    }
    return hash.finish();
}

std::string toHex(const Sha256Digest& digest) {
    return hexOf({reinterpret_cast<const char*>(digest.data()), digest.size()});
}

}  // namespace velkora::platform
