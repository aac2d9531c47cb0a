#pragma once
// The local HTTP server: one thread per connection, keep-alive, with limits on how
// long a connection may wait and how many are served at once. Every request passes
// the access guard, then the router.
#include <chrono>
#include <cstddef>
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

// How long a connection may hold its thread, and how many are served at once.
struct ServerLimits {
    // A request's head must have arrived this long after its first byte (or after
    // the connection opened, for its first request).
    std::chrono::milliseconds head{10'000};
    // A kept-alive connection waits this long for its next request.
    std::chrono::milliseconds idle{60'000};
    // A body being read, or a reply being written, that moves no byte for this long
    // ends the connection.
    std::chrono::milliseconds progress{30'000};
    // Connections served at once (a page opens up to six). When all are taken, a new
    // one takes the place of the connection that has waited longest for a request;
    // with none waiting, it waits in the backlog until one ends.
    std::size_t connections = 64;
};

// Accepts connections for ever and serves each on a thread of its own, within the
// limits above. Accept failures (out of descriptors, say) pause briefly and never
// stop the loop.
void serve(std::unique_ptr<Listener> listener, std::shared_ptr<const Router> router);
// The same within other limits (tests shorten them).
void serveWith(std::unique_ptr<Listener> listener, std::shared_ptr<const Router> router, const ServerLimits& limits);

// The same server on threads of its own, for as long as the object lives. Its end
// (stop() or the destructor) closes the listener, wakes every connection and joins
// every thread the server started; a connection in the middle of a request ends
// with that request.
class Server {
public:
    Server(std::unique_ptr<Listener> listener, std::shared_ptr<const Router> router, const ServerLimits& limits = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    int port() const;
    void stop();

private:
    struct Running;
    std::unique_ptr<Running> running_;
};

}  // namespace velkora
