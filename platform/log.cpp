#include "platform/log.hpp"

#include <atomic>
#include <mutex>

namespace velkora {
namespace {
std::mutex g_mu;
std::FILE* g_file = nullptr;  // guarded by g_mu, as are the two below
bool g_holding = false;
std::string g_held;
// A start waits at most a few seconds for the port; far more than it ever logs.
constexpr std::size_t kMaxHeld = 64 * 1024;
std::atomic<bool> g_quitNamed{false};
}  // namespace

bool logQuit(std::string_view way) {
    if (g_quitNamed.exchange(true)) return false;
    logWrite("quit: " + std::string(way));
    return true;
}

bool logOpen(const std::filesystem::path& file, LogStart how) {
    std::lock_guard lock(g_mu);
    if (g_file) std::fclose(g_file);
    g_file = openLogFile(file, how);
    std::FILE* out = g_file ? g_file : stderr;
    std::fwrite(g_held.data(), 1, g_held.size(), out);
    std::fflush(out);
    g_held.clear();
    g_held.shrink_to_fit();
    g_holding = false;
    return g_file != nullptr;
}

void logHold() {
    std::lock_guard lock(g_mu);
    if (g_file) std::fclose(g_file);
    g_file = nullptr;
    g_holding = true;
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
    if (!g_file && g_holding) {
        if (g_held.size() + line.size() <= kMaxHeld) g_held += line;
        return;
    }
    std::FILE* out = g_file ? g_file : stderr;
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
}

}  // namespace velkora
