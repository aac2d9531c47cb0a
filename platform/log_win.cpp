/*
 * Opens the log with the wide-character call that Windows paths need, and converts times to local
 * time.
 */
#include "platform/log.hpp"

namespace velkora {

std::FILE* openLogFile(const std::filesystem::path& file, LogStart how) {
    return _wfopen(file.c_str(), how == LogStart::Fresh ? L"wb" : L"ab");
}

std::tm localTime(std::time_t t) {
    std::tm tm{};
    localtime_s(&tm, &t);
    return tm;
}

}  // namespace velkora
