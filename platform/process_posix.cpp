/*
 * Starts child processes with fork and execve, and runs short helpers while feeding their input
 * and collecting their output. spawn() and runHelper() both resolve the program, open the
 * descriptors and fill a Launch before forkExec() forks; a tied child goes through the Spawner
 * thread for that step. forkExec() waits until execve has succeeded or failed, so a bad start
 * comes back as an error. A pid it returns must be reaped once, by PosixProcess after spawn() or
 * by runHelper() itself, and may be signalled only before that.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <utility>
#include <functional>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

extern char** environ;

namespace velkora::platform {
namespace {

std::string sysMessage(int err) { return std::system_category().message(err); }

// Owns one descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// Moves a descriptor to 3 or above, so dup2 onto 0..2 in the child can never
// clobber another of the three (this matters when the program itself was started
// with a standard stream closed).
std::expected<Fd, std::string> aboveStdio(int fd, const std::string& what) {
    if (fd < 0) return std::unexpected(what + ": " + sysMessage(errno));
    if (fd >= 3) return Fd(fd);
    // Takes the lowest free number from 3 up: with 3 and 4 in use, descriptor 1 becomes 5. errno
    // is saved next because close may change it.
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    int err = errno;
    ::close(fd);
    if (moved < 0) return std::unexpected(what + ": " + sysMessage(err));
    return Fd(moved);
}

std::expected<Fd, std::string> openNull(int flags) {
    return aboveStdio(::open("/dev/null", flags | O_CLOEXEC), "/dev/null");
}

bool isExecutableFile(const std::filesystem::path& p) {
    struct stat st {};
    // A folder can pass the X_OK check too, where it means search permission, so only regular
    // files count.
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// Everything the child needs, prepared before fork: after fork only
// async-signal-safe calls are allowed.
struct Launch {
    // What execve loads. args[0] stays as the caller wrote it, so a program found as
    // /usr/bin/sleep still sees "sleep".
    std::string program;
    std::vector<std::string> args;
    std::string workDir;
    // Borrowed: the caller's Fd objects own these and must stay alive until the fork is done.
    int stdinFd = -1, stdoutFd = -1, stderrFd = -1;
    bool tie = false;
};

// What the child reports when it cannot start: where it failed, and errno.
struct ChildError {
    int stage;  // 0: standard streams, 1: work dir, 2: exec
    int err;
};

// For the forked child only. _exit skips the exit handlers and stdio buffers copied from the
// parent, which must not run or be flushed twice.
[[noreturn]] void childFail(int errFd, int stage, int err) {
    ChildError e{stage, err};
    ssize_t ignored = ::write(errFd, &e, sizeof e);
    (void)ignored;
    ::_exit(127);
}

// Forks and execs; reports exec failures (missing program, bad work dir) through a
// close-on-exec pipe, so a child that could not start is an error, not a status.
std::expected<pid_t, std::string> forkExec(const Launch& l) {
    std::vector<char*> argv;
    for (const auto& a : l.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    char** env = environ;

    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return std::unexpected("pipe: " + sysMessage(errno));
    Fd errRead(pipeFds[0]), errWrite(pipeFds[1]);
    const pid_t parent = ::getpid();

    pid_t pid = ::fork();
    if (pid < 0) return std::unexpected(l.program + ": " + sysMessage(errno));
    if (pid == 0) {
        if (l.tie) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(127);  // the parent died before prctl took effect
        }
        // The program may have blocked or ignored signals for its own watcher; the child starts clean.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        // execve resets handlers by itself but keeps ignored signals ignored, so these are set
        // back explicitly.
        for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) ::sigaction(s, &dfl, nullptr);

        // dup2 makes its copies without close-on-exec, so 0, 1 and 2 survive execve while the
        // originals close.
        if (::dup2(l.stdinFd, 0) < 0 || ::dup2(l.stdoutFd, 1) < 0 || ::dup2(l.stderrFd, 2) < 0)
            childFail(errWrite.get(), 0, errno);
        // execve comes later, so a relative program path with a slash is looked up from the new
        // folder.
        if (!l.workDir.empty() && ::chdir(l.workDir.c_str()) != 0) childFail(errWrite.get(), 1, errno);
#ifdef SYS_close_range
        // Nothing else of ours (listening socket, connections, files) leaks into the child.
        ::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
#endif
        ::execve(l.program.c_str(), argv.data(), env);
        childFail(errWrite.get(), 2, errno);
    }
    // With our copy of the write end still open, the read below would never see the pipe's end
    // after a successful start.
    errWrite.reset();
    ChildError childErr{};
    ssize_t n;
    do n = ::read(errRead.get(), &childErr, sizeof childErr);
    while (n < 0 && errno == EINTR);
    // A full ChildError means the start failed; a successful execve closes the child's end and the
    // read gives 0.
    if (n == static_cast<ssize_t>(sizeof childErr)) {
        // The failed child is reaped here, since the caller gets no pid to wait for.
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        const std::string& where = childErr.stage == 1 ? l.workDir : l.program;
        return std::unexpected(where + ": " + sysMessage(childErr.err));
    }
    return pid;
}

// Exit code 7 stays 7; death by SIGKILL, signal 9, becomes 128 + 9 = 137.
int decodeStatus(int st) {
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
    return -1;
}

// PR_SET_PDEATHSIG fires when the *thread* that forked the child ends, not the
// process. Tied children are therefore forked by this one thread, which lives as
// long as the program.
class Spawner {
public:
    static Spawner& instance() {
        static Spawner* s = new Spawner;  // never destroyed: its thread runs until exit
        return *s;
    }
    std::expected<pid_t, std::string> run(const Launch& l) {
        // The queued job points to l and task in this frame, so run() must not return before the
        // result is there. std::function needs a copyable callable, which a packaged_task is not,
        // hence the reference.
        std::packaged_task<std::expected<pid_t, std::string>()> task([&l] { return forkExec(l); });
        auto result = task.get_future();
        {
            std::lock_guard lock(mu_);
            queue_.push_back([&task] { task(); });
        }
        cv_.notify_one();
        return result.get();
    }

private:
    Spawner() { std::thread([this] { loop(); }).detach(); }
    [[noreturn]] void loop() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mu_);
                cv_.wait(lock, [this] { return !queue_.empty(); });
                job = std::move(queue_.front());
                queue_.pop_front();
            }
            // Run without the lock, so other threads can queue jobs during a fork.
            job();
        }
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
};

// mu_ guards reaped_ and status_, and keeps kill() from overlapping the reaping. waitMu_ lets one
// waiter at a time block for the child. It is taken before mu_, and mu_ is free during that
// blocking, so kill() can get in.
class PosixProcess final : public Process {
public:
    explicit PosixProcess(pid_t pid) : pid_(pid) {}
    ~PosixProcess() override {
        std::lock_guard lock(mu_);
        if (!reaped_) {
            pid_t pid = pid_;
            std::thread([pid] {
                while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
                }
            }).detach();
        }
    }
    long pid() const override { return pid_; }
    int wait() override {
        std::lock_guard waiting(waitMu_);
        {
            std::lock_guard lock(mu_);
            // A waiter that queued on waitMu_ behind another finds the status here.
            if (reaped_) return status_;
        }
        // Wait without reaping, so that kill() can never hit a recycled pid.
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
        }
        // The child has ended by now, so the waitpid below returns at once and mu_ is held only
        // briefly.
        std::lock_guard lock(mu_);
        int st = 0;
        pid_t r;
        do r = ::waitpid(pid_, &st, 0);
        while (r < 0 && errno == EINTR);
        status_ = r == pid_ ? decodeStatus(st) : -1;
        reaped_ = true;
        return status_;
    }
    std::optional<int> waitFor(std::chrono::milliseconds limit) override {
        // A short poll: the children waited on this way are helpers that end quickly.
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            // Tested before the deadline, so a limit of 0 still reports a child that has ended.
            if (ended()) return wait();
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    void kill() override {
        std::lock_guard lock(mu_);
        // An ended but unreaped child still holds its pid, so the signal cannot reach another
        // process; it just has no effect.
        if (!reaped_) ::kill(pid_, SIGKILL);
    }

private:
    bool ended() {
        std::lock_guard lock(mu_);
        if (reaped_) return true;
        siginfo_t info{};
        // waitid also returns 0 while the child still runs, but then si_pid stays 0. WNOWAIT
        // leaves the status for wait() to collect.
        return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
    }

    const pid_t pid_;
    std::mutex waitMu_;
    std::mutex mu_;
    // Once true, pid_ may name an unrelated process and must not be signalled or waited on.
    bool reaped_ = false;
    int status_ = -1;
};

std::expected<std::string, std::string> resolveProgram(const std::vector<std::string>& argv) {
    if (argv.empty() || argv[0].empty()) return std::unexpected(std::string("no program given"));
    // Not checked here: a missing or unusable file is reported by execve through forkExec().
    if (argv[0].find('/') != std::string::npos) return argv[0];
    auto found = findOnPath(argv[0]);
    if (found.empty()) return std::unexpected(argv[0] + ": " + sysMessage(ENOENT));
    return found.string();
}

}  // namespace

std::filesystem::path findOnPath(std::string_view name) {
    if (name.empty()) return {};
    if (name.find('/') != std::string_view::npos)
        return isExecutableFile(std::filesystem::path(name)) ? std::filesystem::path(name) : std::filesystem::path();
    const char* env = std::getenv("PATH");
    // The default serves only an unset PATH; one that is set but empty counts as a single empty
    // entry, the current folder.
    std::string_view path = env ? env : "/usr/local/bin:/usr/bin:/bin";
    // "/a::/b" tries /a, the current folder and /b. When no colon is left, substr takes the rest
    // and the loop ends after it.
    while (true) {
        auto colon = path.find(':');
        std::string_view dir = path.substr(0, colon);
        auto candidate = std::filesystem::path(dir.empty() ? std::string_view(".") : dir) / name;
        if (isExecutableFile(candidate)) return candidate;
        if (colon == std::string_view::npos) break;
        path.remove_prefix(colon + 1);
    }
    return {};
}

std::expected<std::unique_ptr<Process>, std::string> spawn(const std::vector<std::string>& argv,
                                                           const SpawnOptions& options) {
    auto program = resolveProgram(argv);
    if (!program) return std::unexpected(program.error());
    auto in = openNull(O_RDONLY);
    if (!in) return std::unexpected(in.error());
    std::expected<Fd, std::string> out;
    if (options.outputFile.empty())
        out = openNull(O_WRONLY);
    else
        out = aboveStdio(::open(options.outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600),
                         options.outputFile.string());
    if (!out) return std::unexpected(out.error());

    Launch l;
    l.program = *program;
    l.args = argv;
    l.workDir = options.workDir.string();
    l.stdinFd = in->get();
    // Both streams share one open file and its offset, so neither overwrites the other's text.
    l.stdoutFd = l.stderrFd = out->get();
    l.tie = options.tieToProgram;
    auto pid = l.tie ? Spawner::instance().run(l) : forkExec(l);
    if (!pid) return std::unexpected(pid.error());
    return std::make_unique<PosixProcess>(*pid);
}

std::expected<RunResult, std::string> runHelper(const std::vector<std::string>& argv, std::string_view input,
                                                std::chrono::milliseconds limit) {
    using Clock = std::chrono::steady_clock;
    // Taken before anything is started, so the start itself counts against the limit.
    const auto deadline = Clock::now() + limit;
    auto program = resolveProgram(argv);
    if (!program) return std::unexpected(program.error());

    // A socket for the input, so writing to a helper that quit early gives EPIPE
    // (MSG_NOSIGNAL) instead of a SIGPIPE for the whole program.
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        return std::unexpected("socketpair: " + sysMessage(errno));
    Fd inParent(sv[0]);
    auto inChild = aboveStdio(sv[1], "socketpair");
    int pp[2];
    if (!inChild) return std::unexpected(inChild.error());
    if (::pipe2(pp, O_CLOEXEC) != 0) return std::unexpected("pipe: " + sysMessage(errno));
    Fd outParent(pp[0]);
    auto outChild = aboveStdio(pp[1], "pipe");
    if (!outChild) return std::unexpected(outChild.error());
    auto errNull = openNull(O_WRONLY);
    if (!errNull) return std::unexpected(errNull.error());

    Launch l;
    l.program = *program;
    l.args = argv;
    l.stdinFd = inChild->get();
    l.stdoutFd = outChild->get();
    l.stderrFd = errNull->get();
    auto pid = forkExec(l);
    if (!pid) return std::unexpected(pid.error());
    // While our copies of the helper's ends stay open, its output would never end, and sending to
    // a helper that quit would not fail.
    inChild->reset();
    outChild->reset();
    ::fcntl(outParent.get(), F_SETFL, O_NONBLOCK);

    RunResult result;
    std::size_t sent = 0;
    if (input.empty()) inParent.reset();
    int status = 0;
    bool exited = false;
    char buf[16384];
    auto drain = [&] {
        // Reads until the pipe is empty or at its end. Empty gives EAGAIN, since the descriptor is
        // non-blocking; the end gives 0 and closes it, which also stops the polling.
        for (;;) {
            ssize_t n = ::read(outParent.get(), buf, sizeof buf);
            if (n > 0) {
                result.output.append(buf, static_cast<std::size_t>(n));
                continue;
            }
            if (n == 0 || (errno != EINTR)) {
                if (n == 0) outParent.reset();
                return;
            }
        }
    };
    while (true) {
        // The helper may leave a grandchild holding its output open (xdg-open
        // starting a browser), so its own exit ends the run, not the output's end.
        pid_t r = ::waitpid(*pid, &status, WNOHANG);
        if (r == *pid) {
            exited = true;
            if (outParent) drain();
            break;
        }
        auto now = Clock::now();
        if (now >= deadline) break;
        auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        // poll does not report the helper's exit, so the wait is capped to check again soon: 300
        // ms left gives 21. The added 1 keeps a remainder under a millisecond from becoming a wait
        // of 0 and a busy loop.
        int wait = static_cast<int>(std::min<long long>(remaining, 20)) + 1;
        pollfd fds[2];
        nfds_t count = 0;
        if (inParent) fds[count++] = {inParent.get(), POLLOUT, 0};
        if (outParent) fds[count++] = {outParent.get(), POLLIN, 0};
        int ready = ::poll(fds, count, wait);
        if (ready <= 0) continue;
        for (nfds_t i = 0; i < count; ++i) {
            if (!fds[i].revents) continue;
            if (fds[i].fd == inParent.get()) {
                // Sends only what fits: blocking here while the helper blocks on its full output
                // would stall both.
                ssize_t n = ::send(inParent.get(), input.data() + sent, input.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0) sent += static_cast<std::size_t>(n);
                // Closing tells the helper that its input has ended. An error such as EPIPE closes
                // it too without failing the run, since a helper may quit before reading
                // everything.
                if ((n < 0 && errno != EAGAIN && errno != EINTR) || sent == input.size()) inParent.reset();
            } else if (fds[i].fd == outParent.get()) {
                drain();
            }
        }
    }
    // The helper is not reaped yet, so the pid is still its own. Output received so far is kept,
    // and the status is -1, not the 137 that decodeStatus() would give.
    if (!exited) {
        ::kill(*pid, SIGKILL);
        while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (outParent) drain();
        result.timedOut = true;
        result.exitCode = -1;
        return result;
    }
    result.exitCode = decodeStatus(status);
    return result;
}

}  // namespace velkora::platform
