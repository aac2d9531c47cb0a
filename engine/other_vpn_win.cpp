// Windows adapter list through the IP Helper API: the adapters that are up, as
// "friendly name|description" lines in the system's order. A native call instead
// of a PowerShell child: no process to hang, and names in any script arrive intact.
#include <winsock2.h>
#include <windows.h>

#include <iphlpapi.h>

#include <vector>

#include "engine/other_vpn.hpp"
#include "platform/win32.hpp"

namespace velkora {

std::string upAdapterLines() {
    constexpr ULONG kFlags = GAA_FLAG_SKIP_UNICAST | GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST |
                             GAA_FLAG_SKIP_DNS_SERVER;
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buf;
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buf.resize(size);
        rc = GetAdaptersAddresses(AF_UNSPEC, kFlags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()),
                                  &size);
    }
    if (rc != NO_ERROR) return {};

    std::string out;
    for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
        // The loopback pseudo-interface is no network adapter of the machine.
        if (a->OperStatus != IfOperStatusUp || a->IfType == IF_TYPE_SOFTWARE_LOOPBACK) continue;
        out += platform::toUtf8(a->FriendlyName ? a->FriendlyName : L"") + "|" +
               platform::toUtf8(a->Description ? a->Description : L"") + "\n";
    }
    return out;
}

}  // namespace velkora
