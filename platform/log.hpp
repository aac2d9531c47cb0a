#pragma once
// The program's one line logger: "YYYY/MM/DD hh:mm:ss part part ...\n" in local time.
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>

namespace velkora {

// How logOpen treats lines already in the file: a start that won the program's port
// begins an empty log; one that lost it adds its lines to the winner's.
enum class LogStart { Fresh, Append };

// Opens (creating, mode 0600 on Linux) the log file, and writes out the lines held
// since logHold. When it cannot be opened the lines go to standard error. Returns
// whether the file opened.
bool logOpen(const std::filesystem::path& file, LogStart how = LogStart::Fresh);

// Keeps lines in memory until the next logOpen: until a start knows whether the
// port is its own, the log belongs to the instance that may hold it.
void logHold();

// Notes the way the program is leaving ("quit: tray menu"): only the first way
// named in the process is logged, since one way out often runs through another
// (the tray's quit closes the window). Returns whether this one was the first.
bool logQuit(std::string_view way);

// Writes one finished line; safe from any thread.
void logWrite(const std::string& message);

// Formats the local time stamp of a line, e.g. "2024/03/05 09:07:02".
std::string logTimestamp(std::time_t t);

// Per OS (log_posix.cpp, log_win.cpp): the file opened for writing (created, owner
// only on Linux; truncated, or appended to), or null; and the broken-down local
// time of `t`.
std::FILE* openLogFile(const std::filesystem::path& file, LogStart how);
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
