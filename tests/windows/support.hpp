#pragma once
// Shared bits of the Windows tests: the helper child beside the test program, a
// scratch folder per test, and whole-file reads.
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/win32.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/windows/window_support.hpp"

namespace velkora::wintest {

inline std::filesystem::path programFolder() {
    wchar_t path[MAX_PATH];
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    return std::filesystem::path(path).parent_path();
}

inline std::string childExe() { return (programFolder() / "velkora_test_child.exe").string(); }

// A fresh folder whose name holds a space and Cyrillic letters, removed afterwards.
class ScratchFolder : public test::TempDir {
public:
    ScratchFolder() : TempDir("тест ") {}
};

using test::readFile;

using test::eventually;

// The hidden window through which the program with this id hears of the session's
// end; null while it has none.
inline HWND sessionWindowOf(DWORD pid) { return findWindowOf(pid, platform::kSessionWindowClass, false); }

}  // namespace velkora::wintest

#include <optional>
#include <sstream>

#include "platform/process.hpp"

namespace velkora::wintest {

// One registry value as the system's own `reg query` prints it, so the tests read
// back through another program rather than through the code under test.
struct RegValue {
    std::string type;
    std::string data;
};
inline std::optional<RegValue> regQuery(const std::string& key, const std::string& name) {
    auto r = platform::runHelper({"reg", "query", key, "/v", name}, "", std::chrono::seconds(60));
    if (!r || r->exitCode != 0) return std::nullopt;
    std::istringstream lines(r->output);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // "    <name>    <type>    <data>"
        auto at = line.find("    " + name + "    ");
        if (at != 0) continue;
        auto rest = line.substr(4 + name.size() + 4);
        auto sep = rest.find("    ");
        if (sep == std::string::npos) return RegValue{rest, ""};
        return RegValue{rest.substr(0, sep), rest.substr(sep + 4)};
    }
    return std::nullopt;
}

}  // namespace velkora::wintest
