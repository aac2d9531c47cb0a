// Windows has no mode bits; the per-user data folder already keeps others out.
#include <string>

#include "platform/private_file.hpp"
#include "platform/win32.hpp"

namespace velkora::platform {
namespace {

// Writes all the bytes; 0, or the error of the write that failed.
DWORD writeAll(HANDLE h, std::string_view bytes) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        DWORD chunk = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
        DWORD written = 0;
        if (!WriteFile(h, p, chunk, &written, nullptr)) return GetLastError();
        p += written;
        left -= written;
    }
    return 0;
}

}  // namespace

std::expected<void, std::string> writePrivateFile(const std::filesystem::path& file, std::string_view bytes) {
    std::wstring temp = file.native() + L".tmp" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                        std::to_wstring(GetCurrentThreadId());
    HANDLE h = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(lastErrorText());
    auto failed = [&](DWORD err) {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        DeleteFileW(temp.c_str());
        return std::unexpected(systemErrorText(err));
    };
    if (DWORD err = writeAll(h, bytes)) return failed(err);
    if (!FlushFileBuffers(h)) return failed(GetLastError());
    CloseHandle(h);
    h = INVALID_HANDLE_VALUE;
    // Another program reading the file at this very moment (a virus scanner, say)
    // keeps it from being replaced: try again for a while before giving up.
    for (int attempt = 0;; ++attempt) {
        if (MoveFileExW(temp.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return {};
        DWORD err = GetLastError();
        DWORD target = GetFileAttributesW(file.c_str());
        bool folder = target != INVALID_FILE_ATTRIBUTES && (target & FILE_ATTRIBUTE_DIRECTORY);
        if ((err != ERROR_ACCESS_DENIED && err != ERROR_SHARING_VIOLATION) || folder || attempt == 50)
            return failed(err);
        Sleep(20);
    }
}

std::expected<void, WriteError> writeFile(const std::filesystem::path& file, std::string_view bytes) {
    HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(WriteError{"open", lastErrorText()});
    if (DWORD err = writeAll(h, bytes)) {
        CloseHandle(h);
        return std::unexpected(WriteError{"write", systemErrorText(err)});
    }
    if (!CloseHandle(h)) return std::unexpected(WriteError{"close", lastErrorText()});
    return {};
}

}  // namespace velkora::platform
