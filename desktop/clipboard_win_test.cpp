// The Win32 clipboard: Unicode text both ways, trimmed when read.
#include <gtest/gtest.h>

#include "desktop/clipboard.hpp"
#include "platform/win32.hpp"

using namespace velkora;

namespace {

// What the clipboard holds as UTF-16, read without the code under test.
std::wstring rawClipboardText() {
    std::wstring text;
    if (!OpenClipboard(nullptr)) return L"<cannot open>";
    if (HANDLE h = GetClipboardData(CF_UNICODETEXT)) {
        if (auto* p = static_cast<const wchar_t*>(GlobalLock(h))) {
            text = p;
            GlobalUnlock(h);
        }
    }
    CloseClipboard();
    return text;
}

}  // namespace

TEST(WinClipboard, CyrillicTextRoundTripsAndIsTrimmedOnRead) {
    clipboardSet("  Код входа: ПРИВЕТ-42 ✓\r\n");
    EXPECT_EQ(rawClipboardText(), L"  Код входа: ПРИВЕТ-42 ✓\r\n");
    EXPECT_EQ(clipboardGet(), "Код входа: ПРИВЕТ-42 ✓");
    clipboardSet("  abc\n");
    EXPECT_EQ(clipboardGet(), "abc");
}

TEST(WinClipboard, EmptyOrNonTextClipboardReadsAsEmpty) {
    ASSERT_TRUE(OpenClipboard(nullptr));
    EmptyClipboard();
    CloseClipboard();
    EXPECT_EQ(clipboardGet(), "");

    clipboardSet(" \t\r\n ");
    EXPECT_EQ(clipboardGet(), "");
}
