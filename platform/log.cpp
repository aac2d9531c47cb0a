#include "platform/log.hpp"

#include <mutex>

namespace velkora {
namespace {
std::mutex g_mu;
std::FILE* g_file = nullptr;
}  // namespace

bool logOpen(const std::filesystem::path& file) {
    std::lock_guard lock(g_mu);
    if (g_file) std::fclose(g_file);
    g_file = openLogFile(file);
    return g_file != nullptr;
}

std::string logTimestamp(std::time_t t) {
    std::tm tm = localTime(t);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
    return buf;
}

void logWrite(const std::string& message) {
    std::string line = logTimestamp(std::time(nullptr)) + " " + message + "\n";
    std::lock_guard lock(g_mu);
    std::FILE* out = g_file ? g_file : stderr;
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
}

}  // namespace velkora
