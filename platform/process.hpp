#pragma once
// Child processes: always an argument vector, never a shell line.
// process_posix.cpp and process_win.cpp implement this header.
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkora::platform {

struct SpawnOptions {
    std::filesystem::path workDir;     // empty: inherit
    std::filesystem::path outputFile;  // empty: output discarded; else stdout+stderr go there (truncated)
    bool hidden = true;                // Windows: CREATE_NO_WINDOW and a hidden start-up window
    bool tieToProgram = false;         // the child must not outlive this program
};

// A started child. Standard input is always the null device.
// Destroying the object neither waits for nor kills the child; it is reaped in
// the background so it never lingers as a zombie.
class Process {
public:
    virtual ~Process() = default;
    virtual long pid() const = 0;
    // Blocks until the child ends; returns its exit status (128 + the signal
    // number when a signal ended it, -1 if unknown). Later calls return the same.
    virtual int wait() = 0;
    // Waits at most `limit`: the exit status (as wait() gives it) when the child
    // has ended by then, nothing while it still runs.
    virtual std::optional<int> waitFor(std::chrono::milliseconds limit) = 0;
    // Forced termination; harmless when the child has already ended, and safe
    // while another thread is inside wait().
    virtual void kill() = 0;
};

// argv[0] without a path separator is looked up on PATH. The error text is
// "<program>: <system message>".
std::expected<std::unique_ptr<Process>, std::string> spawn(const std::vector<std::string>& argv,
                                                           const SpawnOptions& options = {});

// Runs a short helper to its end, feeding `input` on standard input and collecting its
// standard output. A helper still running after `limit` is killed and reported as timed out.
struct RunResult {
    int exitCode = -1;
    bool timedOut = false;
    std::string output;
};
std::expected<RunResult, std::string> runHelper(const std::vector<std::string>& argv, std::string_view input,
                                                std::chrono::milliseconds limit);

// Looks a program name up on PATH; empty when not found.
std::filesystem::path findOnPath(std::string_view name);

}  // namespace velkora::platform
