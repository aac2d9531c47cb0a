/*
 * Writes timestamped lines to a log file, or to stderr while none is open. One mutex guards the
 * shared file handle, so opening, replacing and writing cannot overlap.
 */
#include "app/log.hpp"

#include <cstdio>
#include <ctime>
#include <mutex>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

namespace velkora {
namespace {
std::mutex g_mu;
std::FILE* g_file = nullptr;
}  // namespace

bool logOpen(const std::filesystem::path& file) {
    std::lock_guard lock(g_mu);
    if (g_file) std::fclose(g_file);
#ifdef _WIN32
    g_file = _wfopen(file.c_str(), L"wb");
#else
    // Cleared first, so a failed open leaves stderr in use, not a closed handle.
    g_file = nullptr;
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        g_file = ::fdopen(fd, "wb");
        // Without a stream nothing else would close the descriptor.
        if (!g_file) ::close(fd);
    }
#endif
    return g_file != nullptr;
}

std::string logTimestamp(std::time_t t) {
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &t);
#else
    localtime_r(&t, &tm);
#endif
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
    return buf;
}

void logWrite(const std::string& message) {
    std::string line = logTimestamp(std::time(nullptr)) + " " + message + "\n";
    std::lock_guard lock(g_mu);
    std::FILE* out = g_file ? g_file : stderr;
    std::fwrite(line.data(), 1, line.size(), out);
    // Flushing per line hands each message to the system at once.
    std::fflush(out);
}

}  // namespace velkora
