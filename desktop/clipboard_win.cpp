// The clipboard on Windows through the Win32 clipboard's Unicode text, so any
// letters pass unchanged (UTF-8 here, UTF-16 on the clipboard).
#include <chrono>
#include <cstring>
#include <thread>

#include "desktop/clipboard.hpp"
#include "platform/win32.hpp"

namespace velkora {
namespace {

// The clipboard is open to one program at a time; another program holding it
// usually lets go within milliseconds, so a few short retries are enough.
bool openClipboard(HWND owner) {
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (OpenClipboard(owner)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// A window of our own for the time of one call: data put on the clipboard
// without an owner window may be refused.
class OwnerWindow {
public:
    OwnerWindow()
        : hwnd_(CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, GetModuleHandleW(nullptr),
                                nullptr)) {}
    ~OwnerWindow() {
        if (hwnd_) DestroyWindow(hwnd_);
    }
    OwnerWindow(const OwnerWindow&) = delete;
    OwnerWindow& operator=(const OwnerWindow&) = delete;
    HWND get() const { return hwnd_; }

private:
    HWND hwnd_;
};

}  // namespace

std::string clipboardGet() {
    if (!openClipboard(nullptr)) return {};
    std::wstring text;
    if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
        if (auto* p = static_cast<const wchar_t*>(GlobalLock(data))) {
            // Bounded by the block's size, in case the text lacks its final NUL.
            std::size_t max = GlobalSize(data) / sizeof(wchar_t);
            std::size_t n = 0;
            while (n < max && p[n]) ++n;
            text.assign(p, n);
            GlobalUnlock(data);
        }
    }
    CloseClipboard();
    return trimClipboardText(platform::toUtf8(text));
}

void clipboardSet(std::string_view text) {
    std::wstring w = platform::toWide(text);
    OwnerWindow owner;
    if (!openClipboard(owner.get())) return;
    if (EmptyClipboard()) {
        SIZE_T bytes = (w.size() + 1) * sizeof(wchar_t);
        if (HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, bytes)) {
            if (void* p = GlobalLock(mem)) {
                std::memcpy(p, w.c_str(), bytes);
                GlobalUnlock(mem);
                // On success the clipboard owns the memory; otherwise it is still ours.
                if (!SetClipboardData(CF_UNICODETEXT, mem)) GlobalFree(mem);
            } else {
                GlobalFree(mem);
            }
        }
    }
    CloseClipboard();
}

}  // namespace velkora
