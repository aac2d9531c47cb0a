// Random bytes and HMAC through OpenSSL.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <climits>

#include "platform/secret.hpp"

namespace velkora::platform {

namespace {
// Takes the oldest entry off OpenSSL's error queue for this thread. With an empty queue the text
// is just, for example, "random failed".
std::string opensslError(const char* what) {
    char text[256];
    if (unsigned long e = ERR_get_error()) {
        ERR_error_string_n(e, text, sizeof text);
        return std::string(what) + ": " + text;
    }
    return std::string(what) + " failed";
}
}  // namespace

std::expected<std::string, std::string> randomBytes(std::size_t count) {
    std::string out(count, '\0');
    // `RAND_bytes` takes an int: a count of 3,000,000,000 would turn negative in the cast.
    if (count > INT_MAX) return std::unexpected(std::string("random: too many bytes"));
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1)
        return std::unexpected(opensslError("random"));
    return out;
}

std::expected<std::string, std::string> hmacSha256(std::string_view key, std::string_view message) {
    // Only the key needs this limit, since `HMAC` takes the message length as a `size_t`.
    if (key.size() > INT_MAX) return std::unexpected(std::string("hmac: key too long"));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
              message.size(), digest, &len) ||
        len != 32)
        return std::unexpected(opensslError("hmac"));
    // The length is passed because the digest is raw bytes and may contain zeros, which would
    // otherwise cut it short.
    return std::string(reinterpret_cast<const char*>(digest), len);
}

}  // namespace velkora::platform
