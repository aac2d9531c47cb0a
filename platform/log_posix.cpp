#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/log.hpp"

namespace velkora {

std::FILE* openLogFile(const std::filesystem::path& file, LogStart how) {
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (how == LogStart::Fresh ? O_TRUNC : O_APPEND);
    int fd = ::open(file.c_str(), flags, 0600);
    if (fd < 0) return nullptr;
    // A log left by an earlier version may still be readable by others.
    (void)::fchmod(fd, 0600);
    std::FILE* f = ::fdopen(fd, how == LogStart::Fresh ? "wb" : "ab");
    if (!f) ::close(fd);
    return f;
}

std::tm localTime(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
}

}  // namespace velkora
