// A stand-in for Windows' bcryptprimitives.dll, for Wine prefixes of the tests only: Wine 8.0
// has no such library, and every Go program (the engine) loads ProcessPrng from it before it
// runs a line of its own. The random bytes come from the system's generator through BCrypt.
// Never shipped: tests/windows/wine-session puts it into the test prefix's system32.
//
// Loaded that early into every Go program, it also makes up for one more gap of Wine 8.0:
// Go (1.23 on) ends the set-up of every UDP socket with WSAIoctl(SIO_UDP_NETRESET), which
// Windows 10 knows and Wine 8.0 refuses (WSAEOPNOTSUPP), so not one UDP socket opens and the
// engine's SOCKS inbound ends it at start ("listen udp ...: wsaioctl: winapi error #10045").
// The program's lookups go through GetProcAddress in its import table; the one for WSAIoctl
// gets a wrapper that takes that request as done, as Windows would. VELKORA_WINE_NO_UDP_FIX=1
// leaves the program as it is, to show the gap.
#include <winsock2.h>
#include <windows.h>
#include <bcrypt.h>

#include <atomic>
#include <cstring>

#ifndef SIO_UDP_NETRESET
#define SIO_UDP_NETRESET _WSAIOW(IOC_VENDOR, 15)
#endif

extern "C" BOOL WINAPI ProcessPrng(PBYTE data, SIZE_T len) {
    // BCryptGenRandom takes a 32-bit length; a longer request is filled in parts.
    while (len > 0) {
        const ULONG part = len > 0x40000000 ? 0x40000000 : static_cast<ULONG>(len);
        if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, data, part, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) return FALSE;
        data += part;
        len -= part;
    }
    return TRUE;
}

namespace {

using WsaIoctlFn = int(WSAAPI*)(SOCKET, DWORD, LPVOID, DWORD, LPVOID, DWORD, LPDWORD, LPWSAOVERLAPPED,
                                LPWSAOVERLAPPED_COMPLETION_ROUTINE);
std::atomic<WsaIoctlFn> realWsaIoctl{nullptr};

int WSAAPI wsaIoctl(SOCKET s, DWORD code, LPVOID in, DWORD inLen, LPVOID out, DWORD outLen, LPDWORD returned,
                    LPWSAOVERLAPPED overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE completion) {
    if (code == SIO_UDP_NETRESET) {
        if (returned) *returned = 0;
        return 0;
    }
    return realWsaIoctl.load()(s, code, in, inLen, out, outLen, returned, overlapped, completion);
}

FARPROC WINAPI getProcAddress(HMODULE module, LPCSTR name) {
    FARPROC found = GetProcAddress(module, name);  // through this library's own imports
    if (found && !IS_INTRESOURCE(name) && std::strcmp(name, "WSAIoctl") == 0 &&
        module == GetModuleHandleW(L"ws2_32.dll")) {
        realWsaIoctl.store(reinterpret_cast<WsaIoctlFn>(reinterpret_cast<void*>(found)));
        return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&wsaIoctl));
    }
    return found;
}

// Every GetProcAddress slot of the program's import table for kernel32.dll points at ours.
void wrapLookups() {
    auto* base = reinterpret_cast<BYTE*>(GetModuleHandleW(nullptr));
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    if (dos->e_magic != IMAGE_DOS_SIGNATURE) return;
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (imports.VirtualAddress == 0) return;
    for (auto* d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress); d->Name; ++d) {
        // Without the names' table the slots cannot be told apart.
        if (d->OriginalFirstThunk == 0 || _stricmp(reinterpret_cast<const char*>(base + d->Name), "kernel32.dll") != 0)
            continue;
        const auto* names = reinterpret_cast<const IMAGE_THUNK_DATA*>(base + d->OriginalFirstThunk);
        auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk);
        for (; names->u1.AddressOfData; ++names, ++slots) {
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
            const auto* byName = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
            if (std::strcmp(reinterpret_cast<const char*>(byName->Name), "GetProcAddress") != 0) continue;
            DWORD was = 0;
            if (!VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE, &was)) continue;
            slots->u1.Function = reinterpret_cast<ULONG_PTR>(&getProcAddress);
            VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, was, &was);
        }
    }
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        wchar_t off[4];
        if (GetEnvironmentVariableW(L"VELKORA_WINE_NO_UDP_FIX", off, 4) == 0) wrapLookups();
    }
    return TRUE;
}
