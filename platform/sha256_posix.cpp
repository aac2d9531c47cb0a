// SHA-256 through OpenSSL's EVP interface.
#include <openssl/err.h>
#include <openssl/evp.h>

#include "platform/sha256.hpp"

namespace velkora::platform {

struct Sha256::State {
    EVP_MD_CTX* ctx = nullptr;
    bool ok = false;
    ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    state_->ctx = EVP_MD_CTX_new();
    // A constructor has no result to return, so a failure here is kept in ok, and finish reports
    // it.
    state_->ok = state_->ctx && EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) == 1;
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view data) {
    // Once ok is false it stays false: later data is skipped, and the first failure still reaches
    // finish.
    if (state_->ok && !data.empty()) state_->ok = EVP_DigestUpdate(state_->ctx, data.data(), data.size()) == 1;
}

std::expected<Sha256Digest, std::string> Sha256::finish() {
    Sha256Digest digest{};
    unsigned int len = 0;
    if (!state_->ok || EVP_DigestFinal_ex(state_->ctx, digest.data(), &len) != 1 || len != digest.size()) {
        state_->ok = false;
        char text[256] = "sha256 failed";
        // ERR_get_error returns 0 when the queue is empty, and the text set above then stands.
        if (unsigned long e = ERR_get_error()) ERR_error_string_n(e, text, sizeof text);
        return std::unexpected(std::string(text));
    }
    // A second finish now fails, and update does nothing.
    state_->ok = false;
    return digest;
}

}  // namespace velkora::platform
