#include "app/access_key.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "platform/private_file.hpp"
#include "platform/secret.hpp"
#include "platform/text.hpp"

namespace velkora {
namespace {

constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kNonceBytes = 16;
// What the proof signs besides the challenge, so the key's answers serve this one purpose.
constexpr std::string_view kProofPurpose = "velkora take-over ";

// Lower case only, and true for an empty string, so both callers check the length as well.
bool isHex(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string_view trim(std::string_view s) { return text::trim(s, text::Space::tabs); }

// Every "velkora_key" value in the request's Cookie headers.
bool cookieCarries(const http::Request& request, std::string_view key) {
    bool found = false;
    for (const auto& h : request.headers) {
        if (!http::iequals(h.name, "Cookie")) continue;
        std::string_view rest(h.value);
        while (!rest.empty()) {
            auto semi = rest.find(';');
            // With no semicolon left, find gives npos and substr takes all that remains; the next
            // line then empties rest, which ends the loop.
            auto pair = trim(rest.substr(0, semi));
            rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
            auto eq = pair.find('=');
            if (eq == std::string_view::npos || trim(pair.substr(0, eq)) != kKeyCookie) continue;
            // Each one compared in full: no early way out that tells a guess apart.
            found = platform::sameSecret(trim(pair.substr(eq + 1)), key) || found;
        }
    }
    return found;
}

// The value of `name` in the query, if there is one.
std::optional<std::string_view> queryValue(std::string_view query, std::string_view name) {
    while (!query.empty()) {
        auto amp = query.find('&');
        auto pair = query.substr(0, amp);
        if (pair.size() > name.size() && pair.starts_with(name) && pair[name.size()] == '=')
            return pair.substr(name.size() + 1);
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

}  // namespace

std::expected<std::string, std::string> makeInstanceKey() {
    auto bytes = platform::randomBytes(kKeyBytes);
    if (!bytes) return std::unexpected(bytes.error());
    return platform::hexOf(*bytes);
}

bool wellFormedKey(std::string_view key) { return key.size() == kKeyBytes * 2 && isHex(key); }

std::expected<void, std::string> writeInstanceKey(const std::filesystem::path& dataDir, std::string_view key) {
    return platform::writePrivateFile(dataDir / kKeyFileName, key);
}

std::optional<std::string> readInstanceKey(const std::filesystem::path& dataDir) {
    std::ifstream in(dataDir / kKeyFileName, std::ios::binary);
    if (!in) return std::nullopt;
    // One byte more than a key, so that a longer file shows: 64 digits and a newline read as 65
    // bytes and fail the check below. A shorter file fails too, since gcount cuts the text to what
    // was read.
    std::string text(kKeyBytes * 2 + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (!wellFormedKey(text)) return std::nullopt;
    return text;
}

bool carriesKey(const http::Request& request, std::string_view key) {
    // An empty key stands for no key; without this line an empty header or cookie value would be
    // compared with it as an equal.
    if (key.empty()) return false;
    bool byHeader = false;
    if (auto h = request.header(kKeyHeader)) byHeader = platform::sameSecret(*h, key);
    // The cookies stand on the left so they are compared whatever the header gave.
    return cookieCarries(request, key) || byHeader;
}

std::expected<std::string, std::string> makeNonce() {
    auto bytes = platform::randomBytes(kNonceBytes);
    if (!bytes) return std::unexpected(bytes.error());
    return platform::hexOf(*bytes);
}

std::optional<std::string> proofFor(std::string_view key, std::string_view nonce) {
    // The lower bound is the length makeNonce produces, 16 bytes as 32 digits.
    if (nonce.size() < kNonceBytes * 2 || nonce.size() > 128 || !isHex(nonce)) return std::nullopt;
    auto mac = platform::hmacSha256(key, std::string(kProofPurpose) + std::string(nonce));
    if (!mac) return std::nullopt;
    return platform::hexOf(*mac);
}

bool proofHolds(std::string_view key, std::string_view nonce, std::string_view proof) {
    auto expected = proofFor(key, nonce);
    return expected && platform::sameSecret(*expected, proof);
}

KeyCheck checkKey(const http::Request& request, std::string_view key) {
    // The key is tried first, so a caller with both key and challenge gets plain Admit. Below,
    // only the presence of the challenge counts; its form is judged in proofFor.
    if (carriesKey(request, key)) return KeyCheck::Admit;
    if (request.path() == "/bridge/build" && request.header(kNonceHeader)) return KeyCheck::AdmitWithProof;
    return KeyCheck::Refuse;
}

http::Response openFromProgramPage() {
    http::Response r;
    r.status = 403;
    r.set("Content-Type", "text/html; charset=utf-8");
    r.body =
        "<!doctype html>\n<html lang=\"ru\"><head><meta charset=\"utf-8\">"
        "<meta name=\"viewport\" content=\"width=device-width\"><title>VELKORA VPN</title>"
        "<style>:root{color-scheme:light dark}body{font-family:sans-serif;max-width:30em;margin:4em auto;padding:0 1em;line-height:1.5}</style>"
        "</head><body><h1>VELKORA VPN</h1>"
        "<p>Эта страница открывается только из самой программы.</p>"
        "<p>Откройте VELKORA VPN из её окна или значка в трее.</p>"
        "</body></html>\n";
    return r;
}

http::Response guardedPage(const http::Request& request, std::string_view key, LaunchTickets& tickets,
                           const http::Handler& serve) {
    if (request.path() == "/") {
        if (auto offered = queryValue(request.query(), "ticket")) {
            if (key.empty() || !tickets.redeem(*offered)) return openFromProgramPage();
            // The ticket is spent and leaves the address at once; the page's own
            // calls carry the cookie.
            http::Response r;
            r.status = 303;
            r.set("Location", "/");
            r.set("Set-Cookie", std::string(kKeyCookie) + "=" + std::string(key) + "; HttpOnly; SameSite=Strict; Path=/");
            return r;
        }
    }
    auto reply = serve(request);
    // Judged by what is served, not by how the path is spelt: every page needs the key.
    auto type = reply.header("Content-Type").value_or("");
    if (reply.status == 200 && type.starts_with("text/html") && !carriesKey(request, key)) return openFromProgramPage();
    return reply;
}

http::Response guardedPage(const http::Request& request, std::string_view key, const http::Handler& serve) {
    return guardedPage(request, key, launchTickets(), serve);
}

}  // namespace velkora
