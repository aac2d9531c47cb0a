/*
 * Decides on Windows whether the process at the other end of an accepted connection runs as our
 * user. peerIsOurUser reads the ends with tcpEnds, lists the system's sockets and their process
 * ids with tcpTableRows, and lets admitPeer pick the peer's row and ask processIsOurUser, which
 * compares the user SIDs of the two process tokens. Under Wine it takes another path: sameUnixUser
 * reads the Linux socket table and compares Unix uids. A lookup that fails on either path ends in
 * a refusal. The function pointer, the Wine check and our own SID are found once and kept.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h.
#include <iphlpapi.h>
#include <windows.h>

#include <cstring>
#include <memory>

#include "platform/peer_owner.hpp"
#include "platform/peer_owner_sockaddr.hpp"
#include "platform/win32.hpp"

namespace velkora::platform {
namespace {

// The table's ports are in network order in the low 16 bits.
std::uint16_t tablePort(DWORD port) { return ntohs(static_cast<u_short>(port & 0xffff)); }

using GetTable = DWORD(WINAPI*)(PVOID, PDWORD, BOOL, ULONG, TCP_TABLE_CLASS, ULONG);

// iphlpapi.dll is not linked: it is found at first use, in the system folder only.
GetTable getTable() {
    // The library is not freed, so the kept pointer stays valid. A null result is kept as well,
    // and tcpTableRows reports it as an error.
    static const GetTable fn = [] {
        HMODULE lib = LoadLibraryExW(L"iphlpapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (!lib) return GetTable{};
        return reinterpret_cast<GetTable>(reinterpret_cast<void*>(GetProcAddress(lib, "GetExtendedTcpTable")));
    }();
    return fn;
}

// The user SID of a token, in a buffer that holds the TOKEN_USER.
std::unique_ptr<unsigned char[]> tokenUser(HANDLE token) {
    DWORD size = 0;
    // This call is expected to fail; it is made for the size it writes, since a SID varies in
    // length.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    if (size == 0) return nullptr;
    auto buf = std::make_unique<unsigned char[]>(size);
    if (!GetTokenInformation(token, TokenUser, buf.get(), size, &size)) return nullptr;
    return buf;
}

std::unique_ptr<unsigned char[]> processUser(HANDLE process) {
    HANDLE raw = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &raw)) return nullptr;
    UniqueHandle token(raw);
    return tokenUser(token.get());
}

// The returned pointer leads into the buffer, so it is good only as long as the buffer lives. The
// buffer must not be null; processIsOurUser checks both before calling.
PSID sidOf(const std::unique_ptr<unsigned char[]>& tokenUserBuf) {
    TOKEN_USER tu;
    std::memcpy(&tu, tokenUserBuf.get(), sizeof tu);
    return tu.User.Sid;
}

// Under Wine the system is Linux, and the Unix user of the peer's socket decides, as
// there: Wine's table names an owning process only for Wine processes whose
// descriptors it finds (none for the system's own programs), and its search grows
// with every open socket.
bool underWine() {
    // Only Wine's ntdll exports this name, so finding it is the test.
    static const bool wine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
    return wine;
}

std::optional<std::string> readUnixFile(const char* unixPath) {
    using DosName = WCHAR*(CDECL*)(LPCSTR);
    // Looked up at run time because Windows' own kernel32 has no such export, and linking to it
    // would keep the program from starting there.
    auto dosName = reinterpret_cast<DosName>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_dos_file_name")));
    if (!dosName) return std::nullopt;
    WCHAR* path = dosName(unixPath);
    if (!path) return std::nullopt;
    UniqueHandle file(CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                  nullptr));
    // Freed before the handle is checked, so a failed open releases the path too.
    HeapFree(GetProcessHeap(), 0, path);
    if (!file) return std::nullopt;
    std::string text;
    char chunk[16384];
    DWORD n = 0;
    while (ReadFile(file.get(), chunk, sizeof chunk, &n, nullptr) && n > 0) text.append(chunk, n);
    return text;
}

// Both uids come from one reading of the table. For a server on 47321 and a client on 51000, our
// uid is taken from the row 47321 to 51000 and the peer's from the row 51000 to 47321; 1000
// against 65534 refuses.
bool sameUnixUser(const TcpEnds& ours) {
    auto text = readUnixFile(ours.local.v6 ? "/proc/net/tcp6" : "/proc/net/tcp");
    if (!text) return false;
    auto rows = parseProcNetTcp(*text, ours.local.v6);
    // Our own socket's row names our user; the peer's row, its.
    auto me = peerOwner(rows, TcpEnds{ours.remote, ours.local});
    // If our own row is missing there is nothing to compare with, and the peer is refused.
    return me && admitPeer(rows, ours, [&](std::uint64_t uid) { return uid == *me; });
}

}  // namespace

std::optional<TcpEnds> tcpEnds(SocketHandle socket) {
    const auto s = static_cast<SOCKET>(socket);
    sockaddr_storage local{}, remote{};
    int localLen = sizeof local, remoteLen = sizeof remote;
    if (getsockname(s, reinterpret_cast<sockaddr*>(&local), &localLen) != 0 ||
        getpeername(s, reinterpret_cast<sockaddr*>(&remote), &remoteLen) != 0)
        return std::nullopt;
    auto l = endpointOf(local), r = endpointOf(remote);
    if (!l || !r || l->v6 != r->v6) return std::nullopt;
    return TcpEnds{*l, *r};
}

std::expected<std::vector<TcpSocketRow>, std::string> tcpTableRows(bool v6) {
    auto get = getTable();
    if (!get) return std::unexpected(std::string("GetExtendedTcpTable: not found"));
    std::unique_ptr<unsigned char[]> buf;
    // Starting with this code gets the loop going: the first pass has no buffer and only learns
    // the size, which leaves three passes to read the table.
    DWORD size = 0, rc = ERROR_INSUFFICIENT_BUFFER;
    // The table may grow between asking its size and reading it.
    for (int attempt = 0; attempt < 4 && rc == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
        buf = size ? std::make_unique<unsigned char[]>(size) : nullptr;
        rc = get(buf.get(), &size, FALSE, v6 ? AF_INET6 : AF_INET, TCP_TABLE_OWNER_PID_ALL, 0);
        // The call has set size to what it needed. The extra 4096 bytes leave room for sockets
        // opened meanwhile: 170 more IPv4 rows of 24 bytes, or 73 IPv6 rows of 56.
        if (rc == ERROR_INSUFFICIENT_BUFFER) size += 4096;
    }
    if (rc != NO_ERROR) return std::unexpected("GetExtendedTcpTable: " + systemErrorText(rc));

    std::vector<TcpSocketRow> rows;
    DWORD count = 0;
    // Both table layouts begin with the row count, so it can be read before the family is looked
    // at.
    std::memcpy(&count, buf.get(), sizeof count);
    if (v6) {
        const auto first = offsetof(MIB_TCP6TABLE_OWNER_PID, table);
        // The count must fit the buffer before the loop trusts it, or the copies below would read
        // past the end.
        if (first + std::size_t{count} * sizeof(MIB_TCP6ROW_OWNER_PID) > size)
            return std::unexpected(std::string("GetExtendedTcpTable: short table"));
        for (DWORD i = 0; i < count; ++i) {
            MIB_TCP6ROW_OWNER_PID r;
            std::memcpy(&r, buf.get() + first + i * sizeof r, sizeof r);
            TcpSocketRow row;
            row.ends.local.v6 = row.ends.remote.v6 = true;
            std::memcpy(row.ends.local.address.data(), r.ucLocalAddr, 16);
            std::memcpy(row.ends.remote.address.data(), r.ucRemoteAddr, 16);
            row.ends.local.port = tablePort(r.dwLocalPort);
            row.ends.remote.port = tablePort(r.dwRemotePort);
            row.owner = r.dwOwningPid;
            // Process id 0 means that no process owns the socket, so the row must not decide who
            // the peer is.
            row.held = r.dwOwningPid != 0 && r.dwState != MIB_TCP_STATE_TIME_WAIT;
            rows.push_back(row);
        }
    } else {
        const auto first = offsetof(MIB_TCPTABLE_OWNER_PID, table);
        if (first + std::size_t{count} * sizeof(MIB_TCPROW_OWNER_PID) > size)
            return std::unexpected(std::string("GetExtendedTcpTable: short table"));
        for (DWORD i = 0; i < count; ++i) {
            MIB_TCPROW_OWNER_PID r;
            std::memcpy(&r, buf.get() + first + i * sizeof r, sizeof r);
            TcpSocketRow row;
            // The DWORD holds the address in network order already, so its bytes are copied
            // without a swap, unlike the ports.
            std::memcpy(row.ends.local.address.data(), &r.dwLocalAddr, 4);
            std::memcpy(row.ends.remote.address.data(), &r.dwRemoteAddr, 4);
            row.ends.local.port = tablePort(r.dwLocalPort);
            row.ends.remote.port = tablePort(r.dwRemotePort);
            row.owner = r.dwOwningPid;
            row.held = r.dwOwningPid != 0 && r.dwState != MIB_TCP_STATE_TIME_WAIT;
            rows.push_back(row);
        }
    }
    return rows;
}

bool processIsOurUser(std::uint32_t pid) {
    if (pid == 0) return false;
    // Limited query access is enough to open the token. A process that has ended or may not be
    // opened counts as not ours.
    UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process) return false;
    auto theirs = processUser(process.get());
    if (!theirs) return false;
    // Worked out on the first call that gets this far and kept, as later calls compare with the
    // same user. If our token cannot be read this is null, and the next line refuses.
    static const auto ours = processUser(GetCurrentProcess());
    return ours && EqualSid(sidOf(theirs), sidOf(ours));
}

bool peerIsOurUser(SocketHandle connection) {
    auto ours = tcpEnds(connection);
    if (!ours) return false;
    if (underWine()) return sameUnixUser(*ours);
    auto rows = tcpTableRows(ours->local.v6);
    // Owners in these rows began as 32-bit process ids, so the cast back loses nothing.
    return rows && admitPeer(*rows, *ours, [](std::uint64_t pid) {
               return processIsOurUser(static_cast<std::uint32_t>(pid));
           });
}

}  // namespace velkora::platform
