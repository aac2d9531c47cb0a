// The parts of secret handling that are the same everywhere.
#include "platform/secret.hpp"

namespace velkora::platform {

bool sameSecret(std::string_view a, std::string_view b) {
    // The lengths are no secret (keys have one fixed length); the bytes are: every
    // byte is looked at, so the time says nothing about where a guess went wrong.
    if (a.size() != b.size()) return false;
    volatile unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

std::string hexOf(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

}  // namespace velkora::platform
