#include "tests/integration/harness/program.hpp"
#include "tests/support/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace velkora::itest {
namespace fs = std::filesystem;
using test::readFile;

namespace {

// The execute bits are what let a PATH lookup run the file as a command.
void writeScript(const fs::path& file, const std::string& text) {
    std::ofstream(file) << text;
    fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

std::string browserScript(Browser b, const fs::path& work) {
    std::string s = "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (work / "browser-args").string() + "'\n";
    switch (b) {
        case Browser::Stay:
            // exec keeps the pid, so the harness can end it by that pid.
            return s + "echo $$ > '" + (work / "browser-pid").string() + "'\nexec sleep 600\n";
        case Browser::Linger:
            // Not exec'd away: its arguments stay on its command line in /proc, where a
            // test looks for what they give away, and the harness ends it by its pid.
            return s + "echo $$ > '" + (work / "browser-pid").string() + "'\nwhile :; do /bin/sleep 1; done\n";
        case Browser::Close: return s + "exit 0\n";
        case Browser::Fail: return s + "exit 3\n";
        case Browser::Missing: break;
    }
    return s;
}

}  // namespace

// Counts lines, not occurrences: "a a\nb" searched for "a" gives 1. A last line without a newline
// still counts, and empty text gives 0.
int countLines(const std::string& text, const std::string& what) {
    std::istringstream in(text);
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line.find(what) != std::string::npos;
    return n;
}

std::expected<Program, std::string> Program::start(Options options) {
    Program p;
    p.ownsRoot_ = options.localAppData.empty();
    p.root_ = p.ownsRoot_ ? p.work_ / "LocalAppData" : options.localAppData;
    p.bin_ = p.work_ / "bin";
    fs::create_directories(p.root_);
    fs::create_directories(p.bin_);
    // Named after the first app-mode browser looked for, so a real one never starts.
    if (options.browser != Browser::Missing) writeScript(p.bin_ / "microsoft-edge", browserScript(options.browser, p.work_));
    // It lingers a moment, as a handler that starts a browser does, so its command
    // line can be seen in /proc.
    writeScript(p.bin_ / "xdg-open",
                "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + (p.work_ / "opened").string() + "'\n/bin/sleep 2\n");

    // Only our fake folder and the system's basics: no real browser can be found.
    std::string path = p.bin_.string() + ":/usr/bin:/bin";
    // chromium lives in /usr/bin: with no browser wanted, PATH holds only the fakes.
    if (options.browser == Browser::Missing) path = p.bin_.string();
    auto binary = options.binary.empty() ? fs::path(VELKORA_PROGRAM) : options.binary;
    platform::SpawnOptions so;
    so.outputFile = p.work_ / "output";
    so.workDir = p.work_;
    std::vector<std::string> argv = options.runAs;
    argv.insert(argv.end(), {"/usr/bin/env", "LOCALAPPDATA=" + p.root_.string(), "PATH=" + path,
                                  "XDG_CONFIG_HOME=" + (p.work_ / "config").string(), "DISPLAY="});
    argv.insert(argv.end(), options.env.begin(), options.env.end());
    argv.push_back(binary.string());
    argv.insert(argv.end(), options.args.begin(), options.args.end());
    // Requests to the bridge and the relay carry this program's key, as its page would.
    test::useKeyFile(p.root_ / "VELKORA VPN" / "instance-key");
    auto proc = platform::spawn(argv, so);
    if (!proc) return std::unexpected(proc.error());
    p.process_ = std::move(*proc);
    return p;
}

// A moved-from Program has a null process_ and must do nothing, or returning one from start()
// would kill the child.
Program::~Program() {
    if (!process_) return;
    if (!status_) {
        process_->kill();
        process_->wait();
    }
    // With no pid file the text is empty and atol gives 0. That has to be skipped, because kill
    // with pid 0 signals the caller's whole process group.
    auto browserPid = std::atol(readFile(work_ / "browser-pid").c_str());
    if (browserPid > 0) ::kill(static_cast<pid_t>(browserPid), SIGKILL);
}

// Looks before it checks the clock, so even a zero limit notices a program that has already ended.
// Later calls return the stored status at once.
std::optional<int> Program::waitExit(std::chrono::milliseconds limit) {
    if (status_) return status_;
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        siginfo_t info{};
        // WNOWAIT leaves the ended child unreaped, so that wait() can still collect its status.
        // With WNOHANG the call also returns 0 while the child runs; si_pid staying 0 tells that
        // case apart.
        if (::waitid(P_PID, static_cast<id_t>(process_->pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid != 0) {
            status_ = process_->wait();
            return status_;
        }
        if (std::chrono::steady_clock::now() >= until) return std::nullopt;
        std::this_thread::sleep_for(20ms);
    }
}

// Once the child is reaped its pid may belong to another process, so nothing is sent.
void Program::signal(int sig) {
    if (!status_) ::kill(static_cast<pid_t>(process_->pid()), sig);
}

std::string Program::key() const { return readFile(dataDir() / "instance-key"); }

bool Program::waitServing(std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (auto r = test::rawRequest(kPort, "GET", "/app.js", {}, {}, 1s); r && r->status == 200) return true;
        if (status_ || waitExit(0ms)) return false;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

std::string Program::log() const { return readFile(dataDir() / "velkora.log"); }
std::string Program::browserArgs() const { return readFile(work_ / "browser-args"); }
std::string Program::openedURLs() const { return readFile(work_ / "opened"); }
std::string Program::output() const { return readFile(work_ / "output"); }

// A refused connection and a failed socket both give false. Each successful check is a real
// connection, which the listener sees as a caller that sends nothing.
bool portAccepts(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

bool waitForPort(int port, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!portAccepts(port)) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(20ms);
    }
    // The program listens a moment before it serves (its key is written in
    // between): one HTTP answer means it serves. A holder that never answers
    // still counts as holding the port once the time is up.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    (void)test::rawRequest(port, "GET", "/app.js", {}, {}, std::max(left, 100ms));
    return true;
}

// The reverse of waitForPort: a port that is already free returns true without sleeping.
bool waitForPortFree(int port, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (portAccepts(port)) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

}  // namespace velkora::itest
