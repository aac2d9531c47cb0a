// Random bytes and HMAC through Windows' BCrypt.
#include <windows.h>
#include <bcrypt.h>

#include <climits>

#include "platform/secret.hpp"

namespace velkora::platform {

namespace {
// NTSTATUS is signed, and warnings and errors have the top bit set, so they are negative.
bool succeeded(NTSTATUS status) { return status >= 0; }
}  // namespace

std::expected<std::string, std::string> randomBytes(std::size_t count) {
    std::string out(count, '\0');
    // ULONG has 32 bits: a count of 2^32 would be cast to 0, and the call could succeed with the
    // buffer still all zeros.
    if (count > ULONG_MAX) return std::unexpected(std::string("random: too many bytes"));
    // This flag requires a null algorithm handle.
    if (!succeeded(BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data()), static_cast<ULONG>(count),
                                   BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
        return std::unexpected(std::string("random failed"));
    return out;
}

std::expected<std::string, std::string> hmacSha256(std::string_view key, std::string_view message) {
    if (key.size() > ULONG_MAX || message.size() > ULONG_MAX) return std::unexpected(std::string("hmac: too long"));
    BCRYPT_ALG_HANDLE alg = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    std::string digest(32, '\0');
    // The chain stops at the first failure, so a handle that was not reached stays null and the
    // cleanup below skips it. The casts drop const only because BCrypt's parameters lack it; key
    // and message are just read. The null, zero-sized hash object leaves BCrypt to allocate its
    // own.
    bool ok = succeeded(BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, BCRYPT_ALG_HANDLE_HMAC_FLAG)) &&
              succeeded(BCryptCreateHash(alg, &hash, nullptr, 0, reinterpret_cast<PUCHAR>(const_cast<char*>(key.data())),
                                         static_cast<ULONG>(key.size()), 0)) &&
              succeeded(BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(message.data())),
                                       static_cast<ULONG>(message.size()), 0)) &&
              succeeded(BCryptFinishHash(hash, reinterpret_cast<PUCHAR>(digest.data()), 32, 0));
    // The hash goes before the provider it was created from, on success and failure alike.
    if (hash) BCryptDestroyHash(hash);
    if (alg) BCryptCloseAlgorithmProvider(alg, 0);
    if (!ok) return std::unexpected(std::string("hmac failed"));
    return digest;
}

}  // namespace velkora::platform
