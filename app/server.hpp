#pragma once
// The local HTTP server: one thread per connection, keep-alive, no time limits.
// Every request passes the access guard, then the router.
#include <expected>
#include <memory>
#include <string>

#include "app/router.hpp"

namespace velkora {

// A bound, listening TCP socket. Holding it open is what makes this process the
// single instance.
class Listener {
public:
    struct Impl;
    explicit Listener(std::unique_ptr<Impl> impl);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    int port() const;  // the bound port (tests listen on port 0)
    Impl& impl() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

// Opens a listener on "host:port", e.g. "127.0.0.1:47321". The error reads like
// "listen tcp 127.0.0.1:47321: bind: Address already in use".
std::expected<std::unique_ptr<Listener>, std::string> listenTCP(const std::string& address);

// Accepts connections for ever and serves each on a thread of its own. Accept
// failures (out of descriptors, say) pause briefly and never stop the loop.
void serve(std::unique_ptr<Listener> listener, std::shared_ptr<const Router> router);

}  // namespace velkora
