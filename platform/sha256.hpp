#pragma once
// SHA-256 through the system's library (OpenSSL on Linux, BCrypt on Windows).
#include <array>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace velkora::platform {

using Sha256Digest = std::array<unsigned char, 32>;

// Incremental hashing; sha256_posix.cpp and sha256_win.cpp implement it.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(std::string_view data);
    // Ends the hash; the object cannot be updated afterwards.
    std::expected<Sha256Digest, std::string> finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

std::expected<Sha256Digest, std::string> sha256(std::string_view data);
// Streams the file; the error names the file and the system's reason.
std::expected<Sha256Digest, std::string> sha256File(const std::filesystem::path& file);
// Lower-case hexadecimal, 64 characters.
std::string toHex(const Sha256Digest& digest);

}  // namespace velkora::platform
