// The program file's icon group and version block, read the way Windows reads them.
#include <gtest/gtest.h>

#include <windows.h>

#include "platform/win32.hpp"
#include "tests/windows/support.hpp"

using namespace velkora;

namespace {

#pragma pack(push, 2)
// Two-byte packing keeps this at the 14 bytes the resource stores; natural alignment would pad it
// to 16, and every entry after the first would be read from the wrong place.
struct GroupEntry {  // GRPICONDIRENTRY
    BYTE width, height, colors, reserved;
    WORD planes, bitCount;
    DWORD bytes;
    WORD id;
};
struct GroupHeader {  // GRPICONDIR
    WORD reserved, type, count;
};
#pragma pack(pop)

// Holds the program file open for one test. Pointers from LockResource lead into this mapping, so
// they are valid only while the object lives.
struct Program {
    Program() {
        auto exe = wintest::programFolder() / "app" / "velkora-vpn.exe";
        // These flags map the file for its resources without running its code. A failed load
        // leaves module null, which the test checks before using it.
        module = LoadLibraryExW(exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    }
    ~Program() {
        if (module) FreeLibrary(module);
    }
    HMODULE module;
};

}  // namespace

TEST(ProgramResources, IconGroupOneHasNinePngImagesOf32Bits) {
    Program p;
    ASSERT_NE(p.module, nullptr);
    HRSRC group = FindResourceW(p.module, MAKEINTRESOURCEW(1), RT_GROUP_ICON);
    ASSERT_NE(group, nullptr);
    auto* header = static_cast<const GroupHeader*>(LockResource(LoadResource(p.module, group)));
    // Fatal on a mismatch, because the loop below reads nine entries without another bound.
    ASSERT_EQ(header->count, 9);
    // The entries follow the 6-byte header directly.
    auto* entries = reinterpret_cast<const GroupEntry*>(header + 1);
    const int sizes[] = {256, 128, 64, 48, 40, 32, 24, 20, 16};
    for (int i = 0; i < 9; ++i) {
        SCOPED_TRACE(sizes[i]);
        // A width of 256 does not fit in a byte and is stored as 0.
        EXPECT_EQ(entries[i].width == 0 ? 256 : entries[i].width, sizes[i]);
        EXPECT_EQ(entries[i].bitCount, 32);
        // The group holds only descriptions; each entry's id leads to a separate RT_ICON resource
        // with the image itself.
        HRSRC image = FindResourceW(p.module, MAKEINTRESOURCEW(entries[i].id), RT_ICON);
        ASSERT_NE(image, nullptr);
        auto* bytes = static_cast<const unsigned char*>(LockResource(LoadResource(p.module, image)));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes), 8), "\x89PNG\r\n\x1a\n");
    }
    // What the window and the tray ask for: the group at the small-icon size.
    HICON small = static_cast<HICON>(LoadImageW(p.module, MAKEINTRESOURCEW(1), IMAGE_ICON, 16, 16, 0));
    EXPECT_NE(small, nullptr);
    // Loaded without LR_SHARED, so the icon is the test's to destroy.
    if (small) DestroyIcon(small);
}

TEST(ProgramResources, VersionBlockNamesTheProduct) {
    auto exe = wintest::programFolder() / "app" / "velkora-vpn.exe";
    DWORD size = GetFileVersionInfoSizeW(exe.c_str(), nullptr);
    ASSERT_GT(size, 0u);
    std::vector<unsigned char> block(size);
    ASSERT_TRUE(GetFileVersionInfoW(exe.c_str(), 0, size, block.data()));
    auto text = [&](const wchar_t* name) {
        wchar_t* value = nullptr;
        UINT len = 0;
        std::wstring path = std::wstring(L"\\StringFileInfo\\041904B0\\") + name;
        // A string missing from this one language and code page table becomes empty text and fails
        // the comparison.
        if (!VerQueryValueW(block.data(), path.c_str(), reinterpret_cast<void**>(&value), &len)) return std::string();
        // The length counts the closing NUL, which is dropped; the check for 0 keeps the unsigned
        // subtraction from wrapping.
        return platform::toUtf8(std::wstring(value, len ? len - 1 : 0));
    };
    EXPECT_EQ(text(L"ProductName"), "VELKORA VPN");
    EXPECT_EQ(text(L"OriginalFilename"), "velkora-vpn.exe");
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT len = 0;
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &len));
    // The high word is the major version: 0x00010002, version 1.2, gives 1.
    EXPECT_EQ(HIWORD(fixed->dwFileVersionMS), 1);
}
