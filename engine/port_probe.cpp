/*
 * Starts one asynchronous connect on an io_context of its own and runs that for at most the limit.
 */
#include "engine/port_probe.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace velkora {

bool loopbackAccepts(std::uint16_t port, std::chrono::milliseconds limit) {
    namespace asio = boost::asio;
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    bool connected = false;
    socket.async_connect({asio::ip::make_address_v4("127.0.0.1"), port},
                         [&](const boost::system::error_code& ec) { connected = !ec; });
    // Returns early once the connect ends; on a timeout the handler has not run and connected
    // stays false.
    io.run_for(limit);
    boost::system::error_code ignored;
    socket.close(ignored);
    return connected;
}

}  // namespace velkora
