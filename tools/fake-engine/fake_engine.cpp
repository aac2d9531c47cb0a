// A stand-in engine for supervision tests: takes the engine's command line
// ("run -c FILE") and behaves as the test asks, without proxying anything.
//
// The behaviour comes from the environment variable VELKORA_FAKE_ENGINE, or else from the
// file "fake-engine.mode" beside the configuration file (first line), or else "listen 100":
//   listen DELAY [LIFE]  after DELAY ms, accept (and close) connections on 127.0.0.1:10808
//                        and :10809; with LIFE, exit with status 0 LIFE ms after that
//   never                start, but never listen
//   exit [CODE]          exit at once with CODE (default 1)
// Portable: built natively and as a Windows .exe with mingw.
#include <boost/asio.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

std::string modeText(const std::filesystem::path& config) {
    if (const char* env = std::getenv("VELKORA_FAKE_ENGINE"); env && *env) return env;
    std::ifstream in(config.parent_path() / "fake-engine.mode");
    std::string line;
    if (in && std::getline(in, line) && !line.empty()) return line;
    return "listen 100";
}

void serve(asio::io_context& io, unsigned short port) {
    boost::system::error_code ec;
    tcp::acceptor acceptor(io);
    tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), port);
    acceptor.open(at.protocol(), ec);
#ifndef _WIN32
    // A killed predecessor leaves its closed connections in TIME_WAIT, which would block the
    // port here (on Windows the same option would let two listeners share it).
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
#endif
    if (!ec) acceptor.bind(at, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        std::fprintf(stderr, "fake engine: cannot listen on %u: %s\n", port, ec.message().c_str());
        std::fflush(nullptr);
        std::_Exit(1);
    }
    for (;;) {
        tcp::socket s(io);
        acceptor.accept(s, ec);
        if (ec) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() != 3 || args[0] != "run" || args[1] != "-c") {
        std::fprintf(stderr, "usage: fake-engine run -c CONFIG\n");
        return 2;
    }
    std::filesystem::path config = args[2];
    if (!std::ifstream(config)) {
        std::fprintf(stderr, "fake engine: cannot read %s\n", args[2].c_str());
        return 23;
    }
    std::string text = modeText(config);
    std::istringstream mode(text);
    std::string kind;
    mode >> kind;
    std::printf("fake engine: %s\n", text.c_str());
    std::fflush(stdout);

    if (kind == "exit") {
        int code = 1;
        mode >> code;
        return code;
    }
    if (kind == "never") {
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    if (kind != "listen") {
        std::fprintf(stderr, "fake engine: unknown mode %s\n", text.c_str());
        return 2;
    }
    long delay = 100, life = -1;
    mode >> delay;
    if (!(mode >> life)) life = -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    asio::io_context io;
    std::thread socks([&] { serve(io, 10808); });
    std::thread http([&] { serve(io, 10809); });
    socks.detach();
    http.detach();
    if (life >= 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(life));
        std::fflush(nullptr);
        std::_Exit(0);
    }
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
