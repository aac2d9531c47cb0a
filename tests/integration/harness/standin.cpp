// A stand-in for a running instance on the local port: answers the bridge's
// "build", "show" and "quit" the way a given build would, and records each call.
//   velkora-standin <address> <build answer> <record file> <data folder> [no-show|no-proof|no-window]
// It writes a key to the data folder's instance-key, as a winning instance does,
// and answers a challenge sent with "build" with the proof of that key; with
// "no-proof" it is a program that took the port and knows no key (it answers
// "build" with whatever it was given, but proves nothing). A call that carries the
// key is recorded with " +key", so a test sees when the key crossed the connection.
// With "no-show", "show" gets no HTTP answer (the connection is closed); with
// "no-window" it answers a ticket address, as an instance without a window does.
// "quit" answers, then the stand-in exits 100 ms later, freeing the port.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/access_key.hpp"
#include "app/server.hpp"

using namespace velkora;

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: velkora-standin ADDRESS BUILD RECORD DATADIR [no-show|no-proof|no-window]\n");
        return 2;
    }
    std::string build = argv[2];
    std::string record = argv[3];
    std::filesystem::path dataDir = argv[4];
    std::string mode = argc > 5 ? argv[5] : "";
    const bool noShow = mode == "no-show", proves = mode != "no-proof", windowless = mode == "no-window";
    auto listener = listenTCP(argv[1]);
    if (!listener) {
        std::fprintf(stderr, "%s\n", listener.error().c_str());
        return 1;
    }
    std::string key;
    if (proves) {
        key = makeInstanceKey().value_or("");
        std::filesystem::create_directories(dataDir);
        if (!writeInstanceKey(dataDir, key)) return 1;
    }
    static std::mutex mu;
    auto note = [record](const std::string& what) {
        std::lock_guard lock(mu);
        std::ofstream(record, std::ios::app) << what << "\n";
    };
    auto router = std::make_shared<Router>();
    router->handle("/bridge/", [=](const http::Request& r) {
        auto command = std::string(r.path().substr(8));
        const bool withKey = proves && carriesKey(r, key);
        note(command + (withKey ? " +key" : ""));
        http::Response res;
        if (command == "build") {
            res.body = build;
            auto nonce = r.header(kNonceHeader);
            if (proves && nonce)
                if (auto proof = proofFor(key, *nonce)) res.set(kProofHeader, *proof);
        } else if (command == "show" && noShow) {
            std::_Exit(0);  // gone before answering
        } else if (command == "show" && windowless) {
            res.body = "http://127.0.0.1:47321/?ticket=" + std::string(32, '7');
        } else if (command == "quit") {
            std::thread([] {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                std::_Exit(0);
            }).detach();
        } else if (command != "show") {
            res = Router::notFound();
        }
        return res;
    });
    note("ready");
    serve(std::move(*listener), router);
}
