#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/private_file.hpp"

namespace velkora::platform {
namespace {

// Writes all the bytes; 0, or the errno of the write that failed.
int writeAll(int fd, std::string_view bytes) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return 0;
}

}  // namespace

std::expected<void, std::string> writePrivateFile(const std::filesystem::path& file, std::string_view bytes) {
    // mkstemp gives a fresh name with mode 0600 in the file's own folder, so the
    // rename below never crosses a file system.
    std::string temp = file.string() + ".XXXXXX";
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    auto failed = [&](int err) {
        if (fd >= 0) ::close(fd);
        ::unlink(temp.c_str());
        return std::unexpected(std::string(std::strerror(err)));
    };
    if (int err = writeAll(fd, bytes)) return failed(err);
    if (::fsync(fd) != 0) return failed(errno);
    int rc = ::close(fd);
    fd = -1;
    if (rc != 0) return failed(errno);
    if (::rename(temp.c_str(), file.c_str()) != 0) return failed(errno);
    // The rename itself reaches the disk with the folder.
    auto dir = file.parent_path();
    int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        (void)::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

std::expected<void, WriteError> writeFile(const std::filesystem::path& file, std::string_view bytes) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(WriteError{"open", std::strerror(errno)});
    if (int err = writeAll(fd, bytes)) {
        ::close(fd);
        return std::unexpected(WriteError{"write", std::strerror(err)});
    }
    if (::close(fd) != 0) return std::unexpected(WriteError{"close", std::strerror(errno)});
    return {};
}

}  // namespace velkora::platform
