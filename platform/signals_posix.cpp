#include "platform/signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace velkora::platform {
namespace {
int g_pipe[2] = {-1, -1};

// Async-signal-safe: only hands the signal to the watcher thread.
extern "C" void onSignal(int sig) {
    int saved = errno;
    char byte = static_cast<char>(sig);
    ssize_t ignored = ::write(g_pipe[1], &byte, 1);
    (void)ignored;
    errno = saved;
}
}  // namespace

void watchSignals(std::function<void()> handler) {
    if (g_pipe[0] >= 0 || ::pipe2(g_pipe, O_CLOEXEC) != 0) return;
    // A full pipe must never block the handler; one byte is all the watcher needs.
    ::fcntl(g_pipe[1], F_SETFL, O_NONBLOCK);
    std::thread([handler = std::move(handler)] {
        char byte;
        ssize_t n;
        do n = ::read(g_pipe[0], &byte, 1);
        while (n < 0 && errno == EINTR);
        if (n == 1) handler();
    }).detach();
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
}

}  // namespace velkora::platform
