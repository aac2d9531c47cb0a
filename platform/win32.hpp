#pragma once
// Small Win32 helpers shared by the _win sources: text conversion, system error
// texts, and owners that close handles and registry keys on every way out.
#include <windows.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace velkora::platform {

// The class of the hidden window that answers the end of the user's session.
inline constexpr const wchar_t* kSessionWindowClass = L"VelkoraSessionWindow";

// UTF-8 <-> UTF-16. Invalid input becomes U+FFFD rather than an error: these carry
// paths, registry texts and clipboard text, never anything that is parsed afterwards.
std::wstring toWide(std::string_view utf8);
std::string toUtf8(std::wstring_view wide);

// The system's own text for an error code, without the trailing line break.
std::string systemErrorText(DWORD code);
inline std::string lastErrorText() { return systemErrorText(GetLastError()); }

// Owns a kernel handle (both "no handle" spellings count as empty).
class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(HANDLE h) : h_(h) {}
    UniqueHandle(UniqueHandle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
    UniqueHandle& operator=(UniqueHandle&& o) noexcept {
        if (this != &o) reset(std::exchange(o.h_, nullptr));
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    ~UniqueHandle() { reset(); }

    HANDLE get() const { return h_; }
    explicit operator bool() const { return h_ && h_ != INVALID_HANDLE_VALUE; }
    HANDLE release() { return std::exchange(h_, nullptr); }
    void reset(HANDLE h = nullptr) {
        if (*this) CloseHandle(h_);
        h_ = h;
    }

private:
    HANDLE h_ = nullptr;
};

// Owns an open registry key.
class UniqueKey {
public:
    UniqueKey() = default;
    UniqueKey(UniqueKey&& o) noexcept : k_(std::exchange(o.k_, nullptr)) {}
    UniqueKey& operator=(UniqueKey&&) = delete;
    UniqueKey(const UniqueKey&) = delete;
    UniqueKey& operator=(const UniqueKey&) = delete;
    ~UniqueKey() {
        if (k_) RegCloseKey(k_);
    }
    HKEY get() const { return k_; }
    HKEY* put() { return &k_; }  // for RegOpenKeyExW; only on an empty owner
    explicit operator bool() const { return k_ != nullptr; }

private:
    HKEY k_ = nullptr;
};

// A REG_SZ (or REG_EXPAND_SZ, unexpanded) value as UTF-8 without its trailing NULs;
// nullopt when it is missing, of another type or unreadable.
std::optional<std::string> readRegistryString(HKEY key, const wchar_t* name);

}  // namespace velkora::platform
