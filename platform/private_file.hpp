#pragma once
// Writing files that only their owner may read (saved settings, engine configuration).
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace velkora::platform {

// Replaces the file with the bytes, crash-safe: they go to a temporary file beside
// it (mode 0600), reach the disk, and only then is it renamed over the file. A
// reader, or a process killed at any moment, sees the old contents or the new, never
// a part. On failure the file is left as it was. The error is the system's text.
std::expected<void, std::string> writePrivateFile(const std::filesystem::path& file, std::string_view bytes);

}  // namespace velkora::platform
