#pragma once
// The run's key: only a caller that holds it drives the program. The winning
// instance makes it, keeps it in a file only this user can read, and the bridge
// and the relay answer nobody without it. A second start proves it holds the same
// key (and learns that the port holder does) without the key crossing the wire.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/http.hpp"
#include "platform/interface_url.hpp"

namespace velkora {

inline constexpr std::string_view kKeyCookie = "velkora_key";
inline constexpr std::string_view kKeyHeader = "X-Velkora-Key";
// Take-over: the start's fresh challenge, and the holder's answer to it.
inline constexpr std::string_view kNonceHeader = "X-Velkora-Nonce";
inline constexpr std::string_view kProofHeader = "X-Velkora-Proof";
inline constexpr const char* kKeyFileName = "instance-key";

// 256 fresh bits from the system's random source, as 64 hexadecimal digits.
std::expected<std::string, std::string> makeInstanceKey();
// Writes the key crash-safe to `instance-key` in the data folder, for this user alone.
std::expected<void, std::string> writeInstanceKey(const std::filesystem::path& dataDir, std::string_view key);
// The key of the instance that last won the port here; nothing when the file is
// missing or holds no well-formed key.
std::optional<std::string> readInstanceKey(const std::filesystem::path& dataDir);
bool wellFormedKey(std::string_view key);

// Whether the request carries the key, as the cookie or the header.
bool carriesKey(const http::Request& request, std::string_view key);

// A fresh challenge for a holder of the port: 32 hexadecimal digits.
std::expected<std::string, std::string> makeNonce();
// The answer to a challenge: hex HMAC-SHA-256 of the challenge under the key;
// nothing for a challenge that is not 32 to 128 hexadecimal digits.
std::optional<std::string> proofFor(std::string_view key, std::string_view nonce);
// Whether `proof` answers `nonce` under `key`.
bool proofHolds(std::string_view key, std::string_view nonce, std::string_view proof);

// Where the guard stands on a request to the bridge or the relay. "build" with a
// challenge is the one call admitted without the key: it tells nothing but the
// build stamp and proves this instance holds the key.
enum class KeyCheck { Admit, AdmitWithProof, Refuse };
KeyCheck checkKey(const http::Request& request, std::string_view key);

// The "/" route around `serve`: "/?ticket=<one-use ticket>" answers 303 to "/" with
// the key's cookie once (a spent, late or unknown ticket gets the note page); a page
// (an HTML reply) asked for without the key gets the page that says to open the
// program from its window instead. Every reply gets the page headers.
http::Response guardedPage(const http::Request& request, std::string_view key, LaunchTickets& tickets,
                           const http::Handler& serve);
// The same with the process's own tickets.
http::Response guardedPage(const http::Request& request, std::string_view key, const http::Handler& serve);

// The page shown where the interface is opened without the key (the address
// typed into another browser, say).
http::Response openFromProgramPage();

}  // namespace velkora
