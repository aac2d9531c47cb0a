#pragma once
// The local server's route table and its access guard.
#include <string>
#include <string_view>
#include <vector>

#include "app/http.hpp"
#include "platform/interface_url.hpp"

namespace velkora {

using http::StreamHandler;

// Path prefixes: a request goes to the longest prefix its path begins with.
// Paths that no route takes get the 404 error reply.
class Router {
public:
    // A handler that gets the whole request (body cut at http::kBodyLimit).
    void handle(std::string prefix, http::Handler handler);
    // A handler that reads the body and writes the reply itself.
    void handleStream(std::string prefix, StreamHandler handler);

    struct Match {
        const http::Handler* handler = nullptr;
        const StreamHandler* stream = nullptr;
    };
    Match match(std::string_view path) const;

    static http::Response notFound();

private:
    struct Route {
        std::string prefix;
        http::Handler handler;
        StreamHandler stream;
    };
    std::vector<Route> routes_;
};

// The access guard: admits only requests addressed to this server by its loopback
// names (Host exactly "127.0.0.1:<port>" or "localhost:<port>") and sent by no page
// or by this server's own pages (Origin absent, empty, or exactly the server's origin;
// Sec-Fetch-Site absent, "same-origin" or "none").
bool localOnly(const http::Request& request, int port = kLocalPort);

// The guard's refusal: 403 "forbidden".
http::Response forbidden();

}  // namespace velkora
