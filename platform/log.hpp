#pragma once
// The program's one line logger: "YYYY/MM/DD hh:mm:ss part part ...\n" in local time.
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <string>

namespace velkora {

// Opens (creating, truncating, mode 0644) the log file. When it cannot be opened
// the lines go to standard error. Returns whether the file opened.
bool logOpen(const std::filesystem::path& file);

// Writes one finished line; safe from any thread.
void logWrite(const std::string& message);

// Formats the local time stamp of a line, e.g. "2024/03/05 09:07:02".
std::string logTimestamp(std::time_t t);

// Per OS (log_posix.cpp, log_win.cpp): the file opened for writing, created with
// mode 0644 and truncated, or null; and the broken-down local time of `t`.
std::FILE* openLogFile(const std::filesystem::path& file);
std::tm localTime(std::time_t t);

// Writes the parts separated by single spaces.
template <class... Parts>
void log(const Parts&... parts) {
    std::ostringstream out;
    bool first = true;
    ((out << (first ? "" : " ") << parts, first = false), ...);
    logWrite(out.str());
}

}  // namespace velkora
