// The floor of a blocking server with one thread per connection: each thread reads
// whatever arrives and answers every read with the same 404 bytes as the local
// server's error reply, with no HTTP parsing at all. No server built on this
// model can do better; bench/local_server.sh runs it beside ours and nginx.
//   velkora_thread_floor_bench PORT
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
        return 2;
    }
    static constexpr std::string_view reply =
        "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
        "Content-Length: 19\r\n\r\n404 page not found\n";
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<unsigned short>(std::atoi(argv[1])));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 1024) != 0) {
        std::perror("listen");
        return 1;
    }
    for (;;) {
        int c = accept(listener, nullptr, nullptr);
        if (c < 0) continue;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::thread([c] {
            char buf[8192];
            while (recv(c, buf, sizeof buf, 0) > 0)
                if (send(c, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) break;
            close(c);
        }).detach();
    }
}
