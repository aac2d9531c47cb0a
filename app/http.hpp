#pragma once
// The local server's request and reply as its handlers see them. Kept free of
// Beast so the handlers (bridge, pages, flags) compile fast and test easily.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkora::http {

// At most this much of a request body reaches a handler; the rest is ignored.
inline constexpr std::size_t kBodyLimit = 1048576;

struct Header {
    std::string name;
    std::string value;
};

struct Request {
    std::string method;
    std::string target;  // as received: path, then "?" and the query if any
    std::vector<Header> headers;  // in the order received
    std::string body;             // at most kBodyLimit bytes
    std::string remoteAddr;

    std::string_view path() const;
    std::string_view query() const;
    // The first value of a header, name compared case-insensitively.
    std::optional<std::string_view> header(std::string_view name) const;
};

struct Response {
    int status = 200;
    std::vector<Header> headers;
    std::string body;

    // Replaces every header of that name (case-insensitive) with one value.
    void set(std::string_view name, std::string_view value);
    std::optional<std::string_view> header(std::string_view name) const;
};

using Handler = std::function<Response(const Request&)>;

// One request served piece by piece, for replies that must not be held in memory
// (the API relay). The head has been read; the body has not.
class Exchange {
public:
    virtual ~Exchange() = default;
    // The request head; its body is empty here.
    virtual const Request& request() const = 0;
    // Whether the request has a body, and its declared length (nullopt: chunked,
    // known only at its end).
    virtual bool hasBody() const = 0;
    virtual std::optional<std::uint64_t> bodyLength() const = 0;
    // Reads the next piece of the body; 0 at its end.
    virtual std::expected<std::size_t, std::string> readBody(char* buffer, std::size_t size) = 0;
    // Starts the reply; length nullopt means unknown (sent chunked). Content-Length,
    // Transfer-Encoding and Connection in `headers` are ignored: the server frames the reply.
    virtual bool writeHead(int status, const std::vector<Header>& headers, std::optional<std::uint64_t> length) = 0;
    virtual bool writeBody(std::string_view data) = 0;
    // Ends the reply. A handler that returns without it after writeHead gets the
    // connection closed, so the client sees a cut reply, never a complete-looking one.
    virtual bool finish() = 0;
    virtual bool headWritten() const = 0;
};
using StreamHandler = std::function<void(Exchange&)>;

// Header names are equal without regard to ASCII case (never the locale's).
bool iequals(std::string_view a, std::string_view b);

// The refusal and miss reply: status, text/plain, body = message + "\n" (nosniff
// comes with every reply, below).
Response errorReply(int status, std::string_view message);

// Who wrote a reply: this program, or the service whose reply the relay passes on
// (which must never run as a page of this origin, where the bridge and the key's
// cookie live).
enum class Author { Program, Service };

// The headers every reply of the local server carries, decided here alone: the
// server applies this to each head as it goes out, whatever made the reply.
// nosniff, no framing by any site, no address sent to other sites, and no-store
// unless a reply of the program names a Cache-Control of its own (the flag images
// keep theirs for a day; the service's account data is never kept). These names
// replace whatever the reply had under them, except the service's own
// Content-Security-Policy, which stays beside ours ("sandbox"): each policy given
// is enforced.
std::vector<Header> withReplyHeaders(const std::vector<Header>& headers, Author author);

}  // namespace velkora::http
