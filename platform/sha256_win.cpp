// SHA-256 through Windows' BCrypt (Cryptography API: Next Generation).
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>

#include "platform/sha256.hpp"

namespace velkora::platform {

namespace {
bool succeeded(NTSTATUS status) { return status >= 0; }
}  // namespace

struct Sha256::State {
    BCRYPT_ALG_HANDLE alg = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    bool ok = false;
    ~State() {
        if (hash) BCryptDestroyHash(hash);
        if (alg) BCryptCloseAlgorithmProvider(alg, 0);
    }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    // The hash object lives inside BCrypt when no buffer is given (Windows 7 and later).
    state_->ok = succeeded(BCryptOpenAlgorithmProvider(&state_->alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) &&
                 succeeded(BCryptCreateHash(state_->alg, &state_->hash, nullptr, 0, nullptr, 0, 0));
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view data) {
    // BCryptHashData takes a ULONG length: feed large blocks in pieces.
    while (state_->ok && !data.empty()) {
        ULONG n = static_cast<ULONG>(std::min<std::size_t>(data.size(), 1u << 30));
        state_->ok = succeeded(BCryptHashData(state_->hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())), n, 0));
        data.remove_prefix(n);
    }
}

std::expected<Sha256Digest, std::string> Sha256::finish() {
    Sha256Digest digest{};
    bool ok = state_->ok && succeeded(BCryptFinishHash(state_->hash, digest.data(), static_cast<ULONG>(digest.size()), 0));
    state_->ok = false;
    if (!ok) return std::unexpected(std::string("sha256 failed"));
    return digest;
}

}  // namespace velkora::platform
