#pragma once
// The system's processes as Linux lists them in /proc, for tests that look for the
// children a program started (its engine, its page's process) and for their end.
#include <filesystem>
#include <string_view>
#include <vector>

namespace velkora::test {

// Whether the process exists and has not ended (a zombie counts as ended).
bool processAlive(long pid);

// Live processes below `root` (its children, theirs, ...) whose name, as the kernel
// keeps it (cut at 15 bytes), begins with `name`.
std::vector<long> descendantsNamed(long root, std::string_view name);

// Live children of `parent` whose program file is named `file`.
std::vector<long> childrenRunning(long parent, const std::filesystem::path& file);

}  // namespace velkora::test
