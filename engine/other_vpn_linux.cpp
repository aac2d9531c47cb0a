// Linux adapter list: the interfaces that are up, each with a description from sysfs
// (its device type, e.g. "wireguard", and the alias an administrator gave it).
#include <ifaddrs.h>
#include <net/if.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "engine/other_vpn.hpp"

namespace velkora {

namespace {

std::string firstLine(const std::string& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

std::string devType(const std::string& name) {
    std::ifstream in("/sys/class/net/" + name + "/uevent");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("DEVTYPE=")) return line.substr(8);
    return {};
}

}  // namespace

std::string upAdapterLines() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return {};
    // One entry per address: keep each interface once, in the system's order.
    std::vector<std::string> names;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_name || !(a->ifa_flags & IFF_UP)) continue;
        if (std::find(names.begin(), names.end(), a->ifa_name) == names.end()) names.emplace_back(a->ifa_name);
    }
    freeifaddrs(list);

    std::string out;
    for (const auto& name : names) {
        std::string description = devType(name);
        std::string alias = firstLine("/sys/class/net/" + name + "/ifalias");
        if (!alias.empty()) description += (description.empty() ? "" : " ") + alias;
        out += name + "|" + description + "\n";
    }
    return out;
}

}  // namespace velkora
