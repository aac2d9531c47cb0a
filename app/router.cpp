#include "app/router.hpp"

#include <utility>

namespace velkora {

void Router::handle(std::string prefix, http::Handler handler) {
    routes_.push_back({std::move(prefix), std::move(handler), {}});
}

void Router::handleStream(std::string prefix, StreamHandler handler) {
    routes_.push_back({std::move(prefix), {}, std::move(handler)});
}

Router::Match Router::match(std::string_view path) const {
    const Route* best = nullptr;
    for (const auto& r : routes_)
        if (path.starts_with(r.prefix) && (!best || r.prefix.size() > best->prefix.size())) best = &r;
    if (!best) return {};
    if (best->stream) return {nullptr, &best->stream};
    return {&best->handler, nullptr};
}

http::Response Router::notFound() { return http::errorReply(404, "404 page not found"); }

bool localOnly(const http::Request& request, int port) {
    const std::string p = std::to_string(port);
    auto host = request.header("Host").value_or("");
    if (host != "127.0.0.1:" + p && host != "localhost:" + p) return false;
    // Only this server's own origin: a page served by any other local port (a
    // developer's web server, another program) must not drive connect, the
    // clipboard or links.
    auto origin = request.header("Origin").value_or("");
    if (!origin.empty() && origin != "http://127.0.0.1:" + p && origin != "http://localhost:" + p) return false;
    // A browser names where every request comes from, navigations and frames
    // included, which carry no Origin: only our own pages and the user's own
    // action (an address typed, a bookmark) get through.
    auto site = request.header("Sec-Fetch-Site");
    return !site || *site == "same-origin" || *site == "none";
}

http::Response forbidden() { return http::errorReply(403, "forbidden"); }

}  // namespace velkora
