// The owner lookup alone, on a live loopback connection of this process: the
// kernel's socket diagnostics (what every new connection costs), and the whole
// /proc/net/tcp table read and searched (only where the diagnostics fail), with
// 0 and 500 other connections open beside it.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "platform/peer_owner.hpp"

namespace {

using velkora::platform::SocketHandle;

struct Loopback {
    int listener = -1;
    std::vector<int> fds;
    int accepted = -1;
    // Opens `extra` connections beside the one measured (the last accepted).
    explicit Loopback(int extra) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        ::bind(listener, reinterpret_cast<sockaddr*>(&a), len);
        ::listen(listener, 1024);
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
        for (int i = 0; i <= extra; ++i) {
            int c = ::socket(AF_INET, SOCK_STREAM, 0);
            ::connect(c, reinterpret_cast<sockaddr*>(&a), len);
            accepted = ::accept(listener, nullptr, nullptr);
            fds.push_back(c);
            fds.push_back(accepted);
        }
    }
    ~Loopback() {
        for (int fd : fds) ::close(fd);
        ::close(listener);
    }
};

void BM_PeerIsOurUser(benchmark::State& state) {
    Loopback l(static_cast<int>(state.range(0)));
    for (auto _ : state)
        if (!velkora::platform::peerIsOurUser(static_cast<SocketHandle>(l.accepted))) state.SkipWithError("refused");
}
BENCHMARK(BM_PeerIsOurUser)->Arg(0)->Arg(500);

void BM_ProcTable(benchmark::State& state) {
    Loopback l(static_cast<int>(state.range(0)));
    auto ours = velkora::platform::tcpEnds(static_cast<SocketHandle>(l.accepted));
    for (auto _ : state) {
        auto rows = velkora::platform::procRows(false);
        if (!rows || !velkora::platform::peerOwner(*rows, *ours)) state.SkipWithError("not found");
    }
}
BENCHMARK(BM_ProcTable)->Arg(0)->Arg(500);

}  // namespace

BENCHMARK_MAIN();
