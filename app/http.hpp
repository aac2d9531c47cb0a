#pragma once
// The local server's request and reply as its handlers see them. Kept free of
// Beast so the handlers (bridge, pages, flags) compile fast and test easily.
#include <cstddef>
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

// The refusal and miss reply: status, text/plain with nosniff, body = message + "\n".
Response errorReply(int status, std::string_view message);

}  // namespace velkora::http
