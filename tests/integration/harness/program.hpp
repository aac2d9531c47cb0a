#pragma once
// Runs the real program for integration tests: a temporary LOCALAPPDATA, fake
// browser and xdg-open on PATH that record how they were called, the log, signals.
// Tests run inside `unshare -n`, so the fixed port is theirs.
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace velkora::itest {

using namespace std::chrono_literals;

inline constexpr int kPort = 47321;

// How the fake app-mode browser behaves once started.
enum class Browser {
    Stay,      // records its arguments and stays until killed (a window left open)
    Linger,    // the same, with its arguments left on its command line in /proc
    Close,     // records its arguments and exits 0 (the user closed the window)
    Fail,      // records its arguments and exits 3
    Missing,   // no app-mode browser on PATH at all
};

struct Options {
    Browser browser = Browser::Stay;
    std::filesystem::path localAppData;  // empty: a fresh temporary folder
    std::filesystem::path binary;        // empty: the program under test
    std::vector<std::string> env;        // further NAME=value settings; these win over the ones above
    std::vector<std::string> runAs;      // a command the program runs under (setpriv … to be another user)
    std::vector<std::string> args;       // the program's command-line arguments
};

class Program {
public:
    static std::expected<Program, std::string> start(Options options = {});
    Program(Program&&) noexcept = default;
    Program& operator=(Program&&) noexcept = default;
    ~Program();

    long pid() const { return process_->pid(); }
    // Exit status, or nullopt when still running after `limit`.
    std::optional<int> waitExit(std::chrono::milliseconds limit);
    void signal(int sig);
    // Waits until the program serves (its key is written by then): false when it
    // ended or `limit` passed first. The port alone accepts a moment earlier.
    bool waitServing(std::chrono::milliseconds limit = 10s);
    // This run's key, from the data folder's "instance-key".
    std::string key() const;
    // velkora.log in the data folder.
    std::string log() const;
    std::filesystem::path localAppData() const { return root_; }
    std::filesystem::path dataDir() const { return root_ / "VELKORA VPN"; }
    // What the fake browser and xdg-open were started with (one argument per line); empty when not started.
    std::string browserArgs() const;
    std::string openedURLs() const;
    // Standard output and error of the program.
    std::string output() const;

private:
    Program() = default;
    test::TempDir work_{"it-run"};  // the fakes, their records and the program's output
    std::filesystem::path root_, bin_;
    std::unique_ptr<platform::Process> process_;
    std::optional<int> status_;
    bool ownsRoot_ = true;
};

// True when something accepts TCP connections on 127.0.0.1:port.
bool portAccepts(int port);
// Waits until 127.0.0.1:port accepts (true) or `limit` passes.
bool waitForPort(int port, std::chrono::milliseconds limit = 10s);
// Waits until 127.0.0.1:port refuses connections.
bool waitForPortFree(int port, std::chrono::milliseconds limit = 10s);

// Lines of `text` that contain `what`.
int countLines(const std::string& text, const std::string& what);

}  // namespace velkora::itest
