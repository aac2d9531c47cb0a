#include "app/name_lookup_posix.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>

#include "app/joined_threads.hpp"

namespace velkora::relay {
namespace {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::atomic<std::size_t> g_running{0};

// The lookups' threads. A caller that gave up leaves its lookup running, but the
// thread is still joined, at the latest at exit (the program itself ends without
// static destructors; a test waits for its lookups).
JoinedThreads& lookupThreads() {
    static JoinedThreads threads;
    return threads;
}

struct Pending {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::expected<Endpoints, std::string>> result;
};
}  // namespace

std::expected<Endpoints, std::string> systemResolve(const std::string& host, const std::string& port) {
    // Each call has its own context: it is never run, the lookup is synchronous.
    asio::io_context ctx;
    tcp::resolver resolver(ctx);
    boost::system::error_code ec;
    auto results = resolver.resolve(host, port, ec);
    if (ec) return std::unexpected(ec.message());
    Endpoints endpoints;
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    return endpoints;
}

std::size_t lookupsRunning() { return g_running.load(); }

std::expected<Endpoints, std::string> lookupWithin(const std::string& host, const std::string& port,
                                                   std::chrono::milliseconds limit, const Resolve& resolve) {
    auto failed = [&](const std::string& why) { return std::unexpected("lookup " + host + ": " + why); };
    boost::system::error_code ec;
    auto address = asio::ip::make_address(host, ec);
    if (!ec) {
        char* end = nullptr;
        unsigned long number = std::strtoul(port.c_str(), &end, 10);
        if (port.empty() || *end != '\0' || number > 65535) return failed("bad port " + port);
        return Endpoints{tcp::endpoint(address, static_cast<unsigned short>(number))};
    }
    if (g_running.fetch_add(1) >= kLookupsAtOnce) {
        g_running.fetch_sub(1);
        return failed("too many lookups waiting");
    }
    auto pending = std::make_shared<Pending>();
    try {
        lookupThreads().start([pending, resolve, host, port] {
            auto result = resolve(host, port);
            {
                std::lock_guard lock(pending->mu);
                pending->result = std::move(result);
            }
            pending->cv.notify_all();
            g_running.fetch_sub(1);
        });
    } catch (const std::system_error& e) {
        g_running.fetch_sub(1);
        return failed(e.what());
    }
    std::unique_lock lock(pending->mu);
    if (!pending->cv.wait_for(lock, limit, [&] { return pending->result.has_value(); })) return failed("i/o timeout");
    if (!*pending->result) return failed(pending->result->error());
    return std::move(**pending->result);
}

}  // namespace velkora::relay
