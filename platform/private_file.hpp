#pragma once
// Writing files that only their owner may read (saved settings, engine configuration).
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace velkora::platform {

// Creates or truncates the file with mode 0600 (also narrowing an existing file's
// mode before anything is written) and writes the bytes. On failure a partly
// written file is removed. The error is the system's text.
std::expected<void, std::string> writePrivateFile(const std::filesystem::path& file, std::string_view bytes);

}  // namespace velkora::platform
