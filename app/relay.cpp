/*
 * Turns a page's request into one for the service origin and streams the answer back. The handler
 * from makeRelay holds its own copy of the configuration and keeps no other state between calls.
 * In a call, rewriteRequest builds the outgoing head, then upstreamExchange drives three
 * callbacks: request body in, reply head out (filtered by dropReplyHopByHop first) and reply body
 * out. A failure before the reply head becomes the marked 502; after it, the call can only be cut
 * short.
 */
#include "app/relay.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "platform/log.hpp"
#include "platform/text.hpp"

namespace velkora {
namespace relay {
namespace {

using http::iequals;

// Headers that belong to one connection, never to the message a proxy passes on.
using namespace std::string_view_literals;
// Compared through iequals, so the case used here does not matter. Transfer-Encoding can go
// because the length travels apart, in bodyLength and reply.length.
constexpr std::array kHopByHop = {"Connection"sv,          "Proxy-Connection"sv, "Keep-Alive"sv, "Proxy-Authenticate"sv,
                                  "Proxy-Authorization"sv, "Te"sv,               "Trailer"sv,    "Transfer-Encoding"sv,
                                  "Upgrade"sv};

// The header names the Connection header lists: they belong to this hop too.
std::vector<std::string_view> connectionTokens(const std::vector<http::Header>& headers) {
    // The views point into the header values, so they hold only while `headers` stays unchanged.
    // Empty items, as in "a,,b", are skipped.
    std::vector<std::string_view> named;
    for (const auto& h : headers) {
        if (!iequals(h.name, "Connection")) continue;
        std::string_view v(h.value);
        while (!v.empty()) {
            auto comma = v.find(',');
            auto token = text::trim(v.substr(0, comma), text::Space::tabs);
            if (!token.empty()) named.push_back(token);
            if (comma == std::string_view::npos) break;
            v.remove_prefix(comma + 1);
        }
    }
    return named;
}

// Whether a header stays behind: hop-by-hop, named by Connection, or in `extra`.
bool staysBehind(std::string_view name, const std::vector<std::string_view>& named,
                 std::initializer_list<std::string_view> extra) {
    auto is = [&](std::string_view n) { return iequals(name, n); };
    return std::any_of(kHopByHop.begin(), kHopByHop.end(), is) || std::any_of(named.begin(), named.end(), is) ||
           std::any_of(extra.begin(), extra.end(), is);
}

// Leaves one slash at the seam: "/base/" or "/base" with "/x" gives "/base/x", and an empty `a`
// gives "/x".
std::string joinPath(std::string_view a, std::string_view b) {
    bool aslash = a.ends_with('/'), bslash = b.starts_with('/');
    if (aslash && bslash) return std::string(a) + std::string(b.substr(1));
    if (!aslash && !bslash) return std::string(a) + "/" + std::string(b);
    return std::string(a) + std::string(b);
}

// "127.0.0.1:5555" → "127.0.0.1", "[::1]:5555" → "::1".
std::string clientIP(std::string_view remote) {
    if (remote.starts_with('[')) {
        auto close = remote.find(']');
        // In "[::1]:5555" the bracket closes at index 4, so the 3 characters after the first are
        // taken.
        return std::string(remote.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    }
    return std::string(remote.substr(0, remote.rfind(':')));
}

// A Cookie header's value without the run's key cookie.
std::string withoutKeyCookie(std::string_view value) {
    std::string out;
    while (!value.empty()) {
        auto semi = value.find(';');
        auto pair = text::trim(value.substr(0, semi), text::Space::tabs);
        // Moves on before the checks below; otherwise `continue` would meet the same pair again
        // without end.
        value = semi == std::string_view::npos ? std::string_view() : value.substr(semi + 1);
        auto eq = pair.find('=');
        // The whole name is compared, with its case, so "velkora_key2=x" stays.
        if (pair.empty() || text::trim(pair.substr(0, eq), text::Space::tabs) == "velkora_key") continue;
        if (!out.empty()) out += "; ";
        out += pair;
    }
    return out;
}

}  // namespace

std::expected<Origin, std::string> parseOrigin(std::string_view text) {
    auto bad = [&](std::string_view why) {
        return std::unexpected("bad service origin \"" + std::string(text) + "\": " + std::string(why));
    };
    auto sep = text.find("://");
    if (sep == std::string_view::npos) return bad("no scheme");
    Origin o;
    o.scheme = text::asciiLower(text.substr(0, sep));
    if (o.scheme != "http" && o.scheme != "https") return bad("scheme must be http or https");
    auto rest = text.substr(sep + 3);
    auto end = rest.find_first_of("/?");
    auto authority = rest.substr(0, end);
    auto tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    auto q = tail.find('?');
    o.path = std::string(tail.substr(0, q));
    if (q != std::string_view::npos) o.query = std::string(tail.substr(q + 1));
    // The authority goes into the Host header as written, so a user part let through here would be
    // sent in it.
    if (authority.find('@') != std::string_view::npos) return bad("user information is not allowed");
    o.hostHeader = std::string(authority);
    auto split = text::splitHostPort(authority);
    if (!split) return bad(split.error());
    o.host = std::string(text::unbracketed(split->host));
    if (o.host.empty()) return bad("no host");
    if (!split->port.empty()) {
        if (!text::portNumber(split->port)) return bad("bad port");
        o.port = std::string(split->port);
    } else {
        // Only `port` gets the default; hostHeader stays as written, "api.example.com" without
        // ":443".
        o.port = o.scheme == "https" ? "443" : "80";
    }
    return o;
}

Outgoing rewriteRequest(const Origin& origin, const http::Request& request, bool hasBody,
                        std::optional<std::uint64_t> bodyLength) {
    Outgoing out;
    out.method = request.method;
    out.target = joinPath(origin.path, request.path());
    auto query = std::string(request.query());
    // The origin's query goes first, and '&' is added only between two non-empty parts: "k=v" and
    // "a=1" give "k=v&a=1".
    auto joined = (origin.query.empty() || query.empty()) ? origin.query + query : origin.query + "&" + query;
    if (!joined.empty()) out.target += "?" + joined;
    out.hasBody = hasBody;
    out.bodyLength = hasBody ? bodyLength : std::nullopt;

    std::string forwarded;
    for (const auto& h : request.headers)
        if (iequals(h.name, "X-Forwarded-For")) forwarded += (forwarded.empty() ? "" : ", ") + h.value;
    auto ip = clientIP(request.remoteAddr);
    forwarded = forwarded.empty() ? ip : forwarded + ", " + ip;

    out.headers.reserve(request.headers.size() + 2);
    out.headers.push_back({"Host", origin.hostHeader});
    // Expect is answered by the local server itself; the body follows regardless.
    const auto named = connectionTokens(request.headers);
    // The run's key is for this server alone: the service never sees it.
    for (const auto& h : request.headers) {
        // Host and X-Forwarded-For are left out because this function adds one of each itself;
        // Content-Length, because bodyLength carries it.
        if (staysBehind(h.name, named,
                        {"Host", "Origin", "Referer", "Content-Length", "Expect", "X-Forwarded-For", "X-Velkora-Key"}))
            continue;
        if (iequals(h.name, "Cookie")) {
            // A Cookie header that held nothing but the key is dropped whole, not sent empty.
            if (auto rest = withoutKeyCookie(h.value); !rest.empty()) out.headers.push_back({h.name, std::move(rest)});
            continue;
        }
        out.headers.push_back(h);
    }
    out.headers.push_back({"X-Forwarded-For", std::move(forwarded)});
    return out;
}

void dropReplyHopByHop(std::vector<http::Header>& headers) {
    const auto named = connectionTokens(headers);
    // The names in `named` point into the headers being dropped: decide first, then erase.
    std::vector<bool> drop(headers.size());
    // The service's cookies would be set on this server's origin, beside the run's key.
    for (std::size_t i = 0; i < headers.size(); ++i)
        drop[i] = staysBehind(headers[i].name, named, {"Content-Length", "Set-Cookie", "Set-Cookie2", kFailureHeader});
    // Closes the gaps in place and keeps the order: when the second of three headers is dropped,
    // the third moves to index 1 and the list shrinks to two. The index check avoids moving a
    // header onto itself.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < headers.size(); ++i)
        if (!drop[i]) {
            if (kept != i) headers[kept] = std::move(headers[i]);
            ++kept;
        }
    headers.resize(kept);
}

void writeUnreachable(http::Exchange& ex) {
    // This writes a head of its own, so it is for exchanges that have none yet.
    ex.writeHead(502, {{std::string(kFailureHeader), std::string(kUnreachable)}}, 0);
    ex.finish();
}

}  // namespace relay

http::StreamHandler makeRelay(const relay::UpstreamConfig& config) {
    return [config](http::Exchange& ex) {
        auto out = relay::rewriteRequest(config.origin, ex.request(), ex.hasBody(), ex.bodyLength());
        bool replied = false;
        relay::UpstreamIO io;
        // The callbacks refer to locals of this call, so they must not be used after
        // upstreamExchange returns.
        io.readBody = [&ex](char* buffer, std::size_t size) { return ex.readBody(buffer, size); };
        io.onHead = [&](relay::UpstreamReply& reply) {
            // Set before writeHead, so that even when writing the head fails no second head is
            // tried below.
            replied = true;
            relay::dropReplyHopByHop(reply.headers);
            return ex.writeHead(reply.status, reply.headers, reply.length);
        };
        io.onBody = [&ex](std::string_view data) { return ex.writeBody(data); };
        auto result = relay::upstreamExchange(config, out, io);
        if (result) {
            ex.finish();
            return;
        }
        if (replied) return;  // the reply was cut: the server closes the connection
        log("http: proxy error:", result.error());
        relay::writeUnreachable(ex);
    };
}

std::expected<http::StreamHandler, std::string> makeRelay(std::string_view origin) {
    auto parsed = relay::parseOrigin(origin);
    if (!parsed) return std::unexpected(parsed.error());
    return makeRelay(relay::UpstreamConfig{*parsed, {}});
}

}  // namespace velkora
