// The floor of a blocking server with one thread per connection: each thread reads
// whatever arrives and answers every read with the same 404 bytes as the local
// server's error reply, with no HTTP parsing at all. With a service port, each read
// is instead relayed: a fixed request goes out on the thread's own kept connection
// to the service, one read takes the reply, and its bytes go back as they came. No
// server or relay built on this model can do better; bench/local_server.sh runs
// it beside ours and nginx.
//   velkora_thread_floor_bench PORT [SERVICE_PORT]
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
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: %s PORT [SERVICE_PORT]\n", argv[0]);
        return 2;
    }
    const int servicePort = argc == 3 ? std::atoi(argv[2]) : 0;
    static constexpr std::string_view request = "GET /api/app/me HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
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
        std::thread([c, servicePort] {
            char buf[8192];
            int up = -1;
            if (servicePort) {
                up = socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in to{};
                to.sin_family = AF_INET;
                to.sin_port = htons(static_cast<unsigned short>(servicePort));
                to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                int on = 1;
                setsockopt(up, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                if (connect(up, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
                    close(up);
                    close(c);
                    return;
                }
            }
            while (recv(c, buf, sizeof buf, 0) > 0) {
                if (up < 0) {
                    if (send(c, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) break;
                    continue;
                }
                if (send(up, request.data(), request.size(), MSG_NOSIGNAL) < 0) break;
                ssize_t n = recv(up, buf, sizeof buf, 0);
                if (n <= 0 || send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL) < 0) break;
            }
            if (up >= 0) close(up);
            close(c);
        }).detach();
    }
}
