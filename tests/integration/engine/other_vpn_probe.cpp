// Prints what the conflicting-VPN check finds on this machine (an empty line for nothing).
#include <cstdio>

#include "engine/other_vpn.hpp"

int main() {
    std::printf("%s\n", velkora::otherVPN().c_str());
    return 0;
}
