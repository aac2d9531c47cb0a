#pragma once
// Scratch space for tests on both systems: a folder of its own per use, removed
// with everything in it when the owner goes.
#include <filesystem>
#include <string>
#include <string_view>

namespace velkora::test {

class TempDir {
public:
    // A new, empty folder under the system's temporary folder, named
    // "velkora-<tag>-<random>"; `tag` is UTF-8 (Windows tests pass spaces and
    // Cyrillic letters on purpose). Throws when no folder can be made.
    explicit TempDir(std::string_view tag = "test");
    TempDir(TempDir&& other) noexcept;
    TempDir& operator=(TempDir&& other) noexcept;
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();

    const std::filesystem::path& path() const { return path_; }
    // Stands for its path wherever a test hands the folder on.
    operator const std::filesystem::path&() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }
    // Keeps the folder on disk past this object (a caller that hands it on).
    std::filesystem::path release();

private:
    void remove();
    std::filesystem::path path_;
};

// The whole file as bytes; empty when it cannot be read.
std::string readFile(const std::filesystem::path& file);
// Replaces the file's content with `bytes`; false when it cannot be written.
bool writeFile(const std::filesystem::path& file, std::string_view bytes);

}  // namespace velkora::test
