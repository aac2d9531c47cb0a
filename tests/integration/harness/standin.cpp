// A stand-in for a running instance on the local port: answers the bridge's
// "build", "show" and "quit" the way a given build would, and records each call.
//   velkora-standin <address> <build answer> <record file> [no-show]
// With "no-show", "show" gets no HTTP answer (the connection is closed).
// "quit" answers, then the stand-in exits 100 ms later, freeing the port.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/server.hpp"

using namespace velkora;

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: velkora-standin ADDRESS BUILD RECORD [no-show]\n");
        return 2;
    }
    std::string build = argv[2];
    std::string record = argv[3];
    bool noShow = argc > 4 && std::string(argv[4]) == "no-show";
    auto listener = listenTCP(argv[1]);
    if (!listener) {
        std::fprintf(stderr, "%s\n", listener.error().c_str());
        return 1;
    }
    static std::mutex mu;
    auto note = [record](const std::string& what) {
        std::lock_guard lock(mu);
        std::ofstream(record, std::ios::app) << what << "\n";
    };
    auto router = std::make_shared<Router>();
    router->handle("/bridge/", [=](const http::Request& r) {
        auto command = std::string(r.path().substr(8));
        note(command);
        http::Response res;
        if (command == "build") res.body = build;
        else if (command == "show" && noShow) std::_Exit(0);  // gone before answering
        else if (command == "quit")
            std::thread([] {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                std::_Exit(0);
            }).detach();
        else if (command != "show") res = Router::notFound();
        return res;
    });
    note("ready");
    serve(std::move(*listener), router);
}
