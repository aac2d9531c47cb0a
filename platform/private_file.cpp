/*
 * Writes straight into the target file, truncating it first, and deletes it when a write or the
 * close fails rather than keep part of the contents.
 */
#include "platform/private_file.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace velkora::platform {

std::expected<void, std::string> writePrivateFile(const std::filesystem::path& file, std::string_view bytes) {
#ifdef _WIN32
    // Windows has no mode bits; the per-user data folder already keeps others out.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) return std::unexpected(std::generic_category().message(errno ? errno : EACCES));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
        // With an error_code a failed removal does not throw, and the write error is still what
        // gets reported.
        std::error_code ec;
        std::filesystem::remove(file, ec);
        return std::unexpected(std::string("write failed"));
    }
    return {};
#else
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    auto failed = [&](int err) {
        ::close(fd);
        ::unlink(file.c_str());
        return std::unexpected(std::string(std::strerror(err)));
    };
    // An older file keeps its mode through O_CREAT; narrow it before the contents go in.
    if (::fchmod(fd, 0600) != 0) return failed(errno);
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            // A signal came before anything was written, so the same range is tried again.
            if (errno == EINTR) continue;
            return failed(errno);
        }
        // A write may take fewer bytes than asked: 4 of 10 written leaves 6, starting at p + 4.
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) {
        // Saved first, because unlink may change errno.
        int err = errno;
        ::unlink(file.c_str());
        return std::unexpected(std::string(std::strerror(err)));
    }
    return {};
#endif
}

}  // namespace velkora::platform
