#pragma once
// Secrets from the system's library (OpenSSL on Linux, BCrypt on Windows): fresh
// random bytes, HMAC-SHA-256, and a comparison that takes the same time however
// early two values differ.
#include <expected>
#include <string>
#include <string_view>

namespace velkora::platform {

// `count` bytes from the operating system's random source.
std::expected<std::string, std::string> randomBytes(std::size_t count);

// HMAC-SHA-256 of `message` under `key`: 32 raw bytes.
std::expected<std::string, std::string> hmacSha256(std::string_view key, std::string_view message);

// Equal contents, compared in time that depends on the lengths alone.
bool sameSecret(std::string_view a, std::string_view b);

// Lower-case hexadecimal.
std::string hexOf(std::string_view bytes);

}  // namespace velkora::platform
