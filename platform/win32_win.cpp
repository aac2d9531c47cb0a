/*
 * Converts between UTF-8 and UTF-16, and reads system error texts and registry strings as UTF-8.
 * Both readers fetch wide text, trim its end and pass it through toUtf8.
 */
#include "platform/win32.hpp"

#include <vector>

namespace velkora::platform {

std::wstring toWide(std::string_view utf8) {
    // The conversion call treats a length of 0 as an error, so empty text is answered here.
    if (utf8.empty()) return {};
    // The first call only measures. The length is passed explicitly, so no terminating NUL is
    // counted.
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::string toUtf8(std::wstring_view wide) {
    if (wide.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::string systemErrorText(DWORD code) {
    wchar_t* buf = nullptr;
    // The system allocates the buffer and stores its address in buf, hence the cast and the
    // LocalFree below. Inserts such as %1 stay as written, since no arguments are given.
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::wstring text = n && buf ? std::wstring(buf, n) : std::wstring();
    if (buf) LocalFree(buf);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) text.pop_back();
    if (text.empty()) return "error " + std::to_string(code);
    return toUtf8(text);
}

std::optional<std::string> readRegistryString(HKEY key, const wchar_t* name) {
    DWORD type = 0;
    DWORD size = 0;
    std::vector<wchar_t> buf;
    LSTATUS rc;
    do {  // the value may grow between two calls
        // size is in bytes. The first pass offers one character; if 6 bytes are needed, the next
        // offers 6 / 2 + 1 = 4 characters.
        buf.resize(size / sizeof(wchar_t) + 1);
        size = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
        rc = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &size);
    } while (rc == ERROR_MORE_DATA);
    if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return std::nullopt;
    // The registry does not guarantee a terminating NUL, so the length comes from size.
    std::wstring_view text(buf.data(), size / sizeof(wchar_t));
    while (!text.empty() && text.back() == L'\0') text.remove_suffix(1);
    return toUtf8(text);
}

}  // namespace velkora::platform
