// Placeholder until the connection controller lands: no engine yet.
#include "engine/vpn.hpp"

namespace velkora {
void VPN::Start(std::string, std::string, std::string, std::string) {}
void VPN::Stop() {}
StateRecord VPN::State() { return {}; }
VPN& theVPN() {
    static VPN instance;
    return instance;
}
}  // namespace velkora
