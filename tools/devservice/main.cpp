// velkora-devservice: the development stand-in for the VELKORA service, on loopback.
//
//   velkora-devservice [--listen 127.0.0.1:47400] [--servers FILE] [--origin URL]
//                      [--promo CODE] [--demo-user NAME] [--demo-email ADDRESS]
//
// The server list comes from --servers: entries with ready engine outbounds, such as
// velkora-testnet makes for its local servers (scripts/dev-backend does). Without it
// /config hands out no servers: real servers' keys are made where they run.
//
// The demo account's owner password comes from VELKORA_DEV_OWNER_PASSWORD ("1234"
// when unset). Requests are logged by method, path and status only: queries and
// bodies carry nonces, codes and passwords.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "tools/devservice/service.hpp"
#include "tools/devservice/util.hpp"
#include "velkora/build_settings.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using velkora::devservice::Service;

namespace {

// Held while a line is written, so that lines from the session threads and from main don't mix.
std::mutex logMu;

// The stamp is local time. std::endl flushes each line, so it shows up at once even when the
// output goes to a pipe or a file.
void logLine(const std::string& line) {
    std::time_t t = std::time(nullptr);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", std::localtime(&t));
    std::lock_guard lock(logMu);
    std::cout << stamp << ' ' << line << std::endl;
}

// set() replaces a field of the same name, so an entry in r.headers overrides Server or
// Content-Type, and of two entries with one name the later stays. prepare_payload() comes last
// because it derives Content-Length from the finished body.
bhttp::response<bhttp::string_body> toBeast(const velkora::devservice::Response& r, unsigned version, bool keepAlive) {
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(r.status), version};
    res.set(bhttp::field::server, "velkora-devservice");
    res.set(bhttp::field::content_type, r.contentType);
    for (const auto& [k, v] : r.headers) res.set(k, v);
    res.body() = r.body;
    res.keep_alive(keepAlive);
    res.prepare_payload();
    return res;
}

// Answers without asking the Service, for requests that could not be read whole. 11 is HTTP/1.1,
// and keep-alive is off because the caller ends the connection next; for the same reason a failed
// write is ignored.
void refuse(tcp::socket& sock, bhttp::status status, std::string_view message) {
    velkora::devservice::Response r;
    r.status = static_cast<int>(status);
    r.body = velkora::devservice::dumpJson({{"error", std::string(message)}});
    beast::error_code ec;
    auto res = toBeast(r, 11, false);
    bhttp::write(sock, res, ec);
}

// Serves one connection with blocking calls on its own thread, request after request. buf lives
// outside the loop because a read may already have taken in the start of the next request; the
// parser is made anew because it handles a single message.
void session(tcp::socket sock, Service& svc) {
    beast::flat_buffer buf;
    beast::error_code ec;
    for (;;) {
        bhttp::request_parser<bhttp::string_body> parser;
        // A header over 16 KiB ends in the 400 below, a body over 256 KiB in the 413.
        parser.header_limit(16 * 1024);
        parser.body_limit(256 * 1024);
        bhttp::read(sock, buf, parser, ec);
        if (ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset) break;
        if (ec == bhttp::error::body_limit) {
            refuse(sock, bhttp::status::payload_too_large, "Слишком большой запрос");
            break;
        }
        if (ec) {
            // A request that is not HTTP gets told so; a dropped socket gets nothing.
            if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category())
                refuse(sock, bhttp::status::bad_request, "Некорректный HTTP-запрос");
            break;
        }
        auto& req = parser.get();
        velkora::devservice::Request r;
        r.method = std::string(req.method_string());
        r.target = std::string(req.target());
        for (const auto& f : req) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        // Only the body is moved out: version and keep-alive are still read from req further down.
        r.body = std::move(req.body());
        auto out = svc.handle(r);
        // Without a '?' find gives npos and the whole target stays; "/config?n=1" is logged as
        // "/config".
        auto path = r.target.substr(0, r.target.find('?'));
        logLine(r.method + " " + path + " " + std::to_string(out.status));
        auto res = toBeast(out, req.version(), req.keep_alive());
        bhttp::write(sock, res, ec);
        if (ec || !res.keep_alive()) break;
    }
    // Tells the client that nothing more follows. An error here has no effect, as the socket
    // closes when the session returns.
    sock.shutdown(tcp::socket::shutdown_send, ec);
}

// Returns the exit code, so main can return the call directly: 0 when help was asked for, 2 when
// there is a complaint.
int usage(const std::string& why) {
    if (!why.empty()) std::cerr << "velkora-devservice: " << why << "\n";
    std::cerr << "usage: velkora-devservice [--listen 127.0.0.1:PORT] [--servers FILE] [--origin URL]\n"
              << "                          [--promo CODE] [--demo-user NAME] [--demo-email ADDRESS]\n";
    std::cerr << "The demo account's owner password comes from VELKORA_DEV_OWNER_PASSWORD (default 1234).\n";
    return why.empty() ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string listen = "127.0.0.1:47400", serversPath, origin;
    velkora::devservice::Settings settings;
    // Set before the options are read, so that --promo can override it.
    settings.promoCode = std::string(velkora::settings::promoCode);
    if (const char* pw = std::getenv("VELKORA_DEV_OWNER_PASSWORD")) settings.demoPassword = pw;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") return usage("");
        // Checked before the name is looked at: a lone "--foo" is reported as lacking a value,
        // "--foo x" as unknown.
        if (i + 1 >= argc) return usage("missing value for " + arg);
        std::string value = argv[++i];
        if (arg == "--listen") listen = value;
        else if (arg == "--servers") serversPath = value;
        else if (arg == "--origin") origin = value;
        else if (arg == "--promo") settings.promoCode = value;
        else if (arg == "--demo-user") settings.demoUser = value;
        else if (arg == "--demo-email") settings.demoEmail = value;
        else return usage("unknown option " + arg);
    }
    if (!serversPath.empty()) {
        std::string error;
        auto servers = velkora::devservice::loadServers(serversPath, error);
        if (!servers) return usage(error);
        settings.servers = std::move(*servers);
    }

    auto colon = listen.rfind(':');
    if (colon == std::string::npos) return usage("--listen needs HOST:PORT");
    beast::error_code ec;
    // Parses numeric addresses only, with no name lookup, so "localhost" is refused.
    auto addr = asio::ip::make_address(listen.substr(0, colon), ec);
    if (ec || !addr.is_loopback()) return usage("--listen must be a loopback address");
    unsigned long port = 0;
    try {
        port = std::stoul(listen.substr(colon + 1));
    } catch (const std::exception&) {
        // Stands for text stoul could not convert: anything above 65535 leads to the refusal
        // below. Port 0 passes and lets the system pick a free one.
        port = 70000;
    }
    if (port > 65535) return usage("bad port in --listen");

    asio::io_context ioc;
    tcp::acceptor acceptor(ioc);
    tcp::endpoint ep(addr, static_cast<unsigned short>(port));
    acceptor.open(ep.protocol(), ec);
    // Each step runs only if those before it succeeded, so ec keeps the first error. The reuse
    // option has to be set before bind to count.
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        std::cerr << "velkora-devservice: cannot listen on " << listen << ": " << ec.message() << "\n";
        return 1;
    }
    // Read back from the socket, since with port 0 the real number is known only after bind.
    auto bound = acceptor.local_endpoint();
    auto self = "http://" + bound.address().to_string() + ":" + std::to_string(bound.port());
    settings.publicOrigin = origin.empty() ? self : origin;
    // Takes over settings, so publicOrigin must be filled in before this. The sessions share this
    // one object and may call handle at the same time.
    Service svc(std::move(settings));
    logLine("listening on " + self + (serversPath.empty() ? " with no servers (--servers FILE)" : " with " + serversPath));

    for (;;) {
        tcp::socket sock(ioc);
        acceptor.accept(sock, ec);
        if (ec) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));  // e.g. out of descriptors
            continue;
        }
        // The detached thread can hold svc by reference because the accept loop never ends. The
        // lambda is mutable so that the socket can be moved on into session.
        std::thread([s = std::move(sock), &svc]() mutable {
            // An exception leaving a thread would terminate the whole program; caught here, it
            // costs just this connection.
            try {
                session(std::move(s), svc);
            } catch (const std::exception& e) {
                logLine(std::string("session error: ") + e.what());
            }
        }).detach();
    }
}
