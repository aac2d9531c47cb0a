// The program's local server for load tests: the access guard, the route table,
// the relay to ORIGIN, the flag images and the interface pages, on 127.0.0.1:PORT.
// Only the bridge is left out (its commands act on the desktop). "/static/" serves
// the page's bytes made once, to tell the server's own cost from page delivery's.
//   velkora_local_server_bench PORT ORIGIN
#include <cstdio>
#include <memory>
#include <string>

#include "app/flags.hpp"
#include "app/page_delivery.hpp"
#include "app/relay.hpp"
#include "app/server.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s PORT ORIGIN\n", argv[0]);
        return 2;
    }
    auto relay = velkora::makeRelay(argv[2]);
    if (!relay) {
        std::fprintf(stderr, "%s\n", relay.error().c_str());
        return 1;
    }
    auto router = std::make_shared<velkora::Router>();
    router->handleStream("/api/app/", *relay);
    router->handle("/flags/", velkora::serveFlag);
    router->handle("/", velkora::serveUI);
    velkora::http::Request index;
    index.target = "/index.html";
    router->handle("/static/", [page = velkora::serveUI(index)](const velkora::http::Request&) { return page; });
    auto listener = velkora::listenTCP(std::string("127.0.0.1:") + argv[1]);
    if (!listener) {
        std::fprintf(stderr, "%s\n", listener.error().c_str());
        return 1;
    }
    velkora::serve(std::move(*listener), router);
}
