// Device facts on Linux: /etc/machine-id and os-release.
#include <fstream>
#include <iterator>

#include "desktop/device_facts.hpp"

namespace velkora {
namespace {

std::optional<std::string> readFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return text;
}

}  // namespace

std::string hwid() {
    auto id = readFile("/etc/machine-id");
    if (!id || id->empty()) id = readFile("/var/lib/dbus/machine-id");
    // The file's own line end is not part of the identity; everything else is hashed as stored.
    if (id && !id->empty() && id->back() == '\n') id->pop_back();
    return deviceIdFrom("lnx", id);
}

std::string osVersion() {
    auto text = readFile("/etc/os-release");
    if (!text) text = readFile("/usr/lib/os-release");
    return linuxVersionName(text.value_or(""));
}

}  // namespace velkora
