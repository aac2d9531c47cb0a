#pragma once
// Writing whole files: ones that only their owner may read (saved settings, engine
// configuration), and plain ones (the engine itself).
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

// Where a plain write failed ("open", "write" or "close"), and the system's text.
struct WriteError {
    std::string step;
    std::string text;
};
// Creates or truncates the file and writes the bytes, in place: no temporary file,
// no flush to the disk (callers that need either do it around this call).
std::expected<void, WriteError> writeFile(const std::filesystem::path& file, std::string_view bytes);

}  // namespace velkora::platform
