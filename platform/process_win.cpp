// Child processes on Windows: CreateProcessW with a quoted command line, standard
// handles chosen by us, and only those handles inherited.
#include "platform/process.hpp"

#include <algorithm>
#include <thread>

#include "platform/command_line.hpp"
#include "platform/win32.hpp"

namespace velkora::platform {
namespace {

SECURITY_ATTRIBUTES inheritable() {
    SECURITY_ATTRIBUTES sa{};
    sa.nLength = sizeof sa;
    sa.bInheritHandle = TRUE;
    return sa;
}

UniqueHandle openNul(DWORD access) {
    auto sa = inheritable();
    return UniqueHandle(CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
}

UniqueHandle newJob() {
    UniqueHandle job(CreateJobObjectW(nullptr, nullptr));
    if (!job) return {};
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &info, sizeof info)) return {};
    return job;
}

// The job that ties children to this program. Its handle is never closed by us:
// Windows closes it when the program ends, however it ends, and kill-on-close then
// takes every process in the job (and their own children) with it.
HANDLE programJob() {
    static HANDLE job = newJob().release();
    return job;
}

struct Launch {
    const std::vector<std::string>* argv = nullptr;
    std::filesystem::path workDir;
    HANDLE in = nullptr, out = nullptr, err = nullptr;  // inheritable
    bool hidden = true;
    HANDLE job = nullptr;  // the child joins it before it runs a single instruction
};

std::filesystem::path resolveProgram(const std::string& name) {
    std::filesystem::path p(toWide(name));
    if (p.has_parent_path()) return p;
    return findOnPath(name);
}

std::expected<PROCESS_INFORMATION, std::string> launch(const Launch& l) {
    if (l.argv->empty() || l.argv->front().empty()) return std::unexpected("no program given");
    const std::string& name = l.argv->front();
    auto program = resolveProgram(name);
    if (program.empty()) return std::unexpected(name + ": " + systemErrorText(ERROR_FILE_NOT_FOUND));

    std::vector<std::string> args = *l.argv;
    args.front() = toUtf8(program.native());
    std::wstring cmd = toWide(windowsCommandLine(args));

    // Only the three standard handles cross over, even while other threads hold
    // inheritable handles of their own.
    HANDLE list[3];
    std::size_t count = 0;
    for (HANDLE h : {l.in, l.out, l.err}) {
        bool seen = false;
        for (std::size_t i = 0; i < count; ++i) seen = seen || list[i] == h;
        if (!seen) list[count++] = h;
    }
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<unsigned char> storage(size);
    auto attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    if (!InitializeProcThreadAttributeList(attrs, 1, 0, &size)) return std::unexpected(lastErrorText());
    struct Cleanup {
        LPPROC_THREAD_ATTRIBUTE_LIST a;
        ~Cleanup() { DeleteProcThreadAttributeList(a); }
    } cleanup{attrs};
    if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, list, count * sizeof(HANDLE), nullptr,
                                   nullptr))
        return std::unexpected(lastErrorText());

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = l.in;
    si.StartupInfo.hStdOutput = l.out;
    si.StartupInfo.hStdError = l.err;
    si.lpAttributeList = attrs;
    DWORD flags = EXTENDED_STARTUPINFO_PRESENT;
    if (l.hidden) {
        si.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
        si.StartupInfo.wShowWindow = SW_HIDE;
        flags |= CREATE_NO_WINDOW;
    }
    // Suspended until it is in the job: a child that ran even briefly outside it
    // could start its own children that no job would ever reach.
    if (l.job) flags |= CREATE_SUSPENDED;

    std::wstring dir = l.workDir.native();
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(program.c_str(), cmd.data(), nullptr, nullptr, TRUE, flags, nullptr,
                        dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi))
        return std::unexpected(name + ": " + lastErrorText());
    if (l.job) {
        if (!AssignProcessToJobObject(l.job, pi.hProcess)) {
            auto why = name + ": " + lastErrorText();
            TerminateProcess(pi.hProcess, 1);
            CloseHandle(pi.hThread);
            CloseHandle(pi.hProcess);
            return std::unexpected(why);
        }
        ResumeThread(pi.hThread);
    }
    CloseHandle(pi.hThread);
    pi.hThread = nullptr;
    return pi;
}

class WinProcess final : public Process {
public:
    WinProcess(HANDLE h, DWORD pid) : h_(h), pid_(pid) {}
    long pid() const override { return static_cast<long>(pid_); }
    int wait() override {
        WaitForSingleObject(h_.get(), INFINITE);
        DWORD code = 0;
        return GetExitCodeProcess(h_.get(), &code) ? static_cast<int>(code) : -1;
    }
    std::optional<int> waitFor(std::chrono::milliseconds limit) override {
        auto ms = static_cast<DWORD>(std::clamp<long long>(limit.count(), 0, INFINITE - 1));
        if (WaitForSingleObject(h_.get(), ms) != WAIT_OBJECT_0) return std::nullopt;
        return wait();
    }
    void kill() override { TerminateProcess(h_.get(), 1); }

private:
    UniqueHandle h_;
    DWORD pid_;
};

}  // namespace

std::expected<std::unique_ptr<Process>, std::string> spawn(const std::vector<std::string>& argv,
                                                           const SpawnOptions& options) {
    UniqueHandle in = openNul(GENERIC_READ);
    if (!in) return std::unexpected(lastErrorText());
    UniqueHandle out;
    if (options.outputFile.empty()) {
        out = openNul(GENERIC_WRITE);
        if (!out) return std::unexpected(lastErrorText());
    } else {
        // Shared for reading and deleting, so the log can be read (or the folder
        // cleaned up) while the child still writes to it.
        auto sa = inheritable();
        out.reset(CreateFileW(options.outputFile.c_str(), GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!out) return std::unexpected(toUtf8(options.outputFile.native()) + ": " + lastErrorText());
    }

    HANDLE job = nullptr;
    if (options.tieToProgram) {
        job = programJob();
        if (!job) return std::unexpected("cannot create the job object: " + lastErrorText());
    }
    Launch l;
    l.argv = &argv;
    l.workDir = options.workDir;
    l.in = in.get();
    l.out = out.get();
    l.err = out.get();
    l.hidden = options.hidden;
    l.job = job;
    auto pi = launch(l);
    if (!pi) return std::unexpected(pi.error());
    return std::make_unique<WinProcess>(pi->hProcess, pi->dwProcessId);
}

std::expected<RunResult, std::string> runHelper(const std::vector<std::string>& argv, std::string_view input,
                                                std::chrono::milliseconds limit) {
    auto sa = inheritable();
    HANDLE r = nullptr, w = nullptr;
    if (!CreatePipe(&r, &w, &sa, 0)) return std::unexpected(lastErrorText());
    UniqueHandle inRead(r), inWrite(w);
    if (!CreatePipe(&r, &w, &sa, 0)) return std::unexpected(lastErrorText());
    UniqueHandle outRead(r), outWrite(w);
    SetHandleInformation(inWrite.get(), HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(outRead.get(), HANDLE_FLAG_INHERIT, 0);
    UniqueHandle err = openNul(GENERIC_WRITE);
    if (!err) return std::unexpected(lastErrorText());

    // A job of its own, so that a helper that overruns is killed with everything it
    // started; whatever it left behind would otherwise hold our pipe open for ever.
    UniqueHandle job = newJob();
    if (!job) return std::unexpected("cannot create the job object: " + lastErrorText());

    Launch l;
    l.argv = &argv;
    l.in = inRead.get();
    l.out = outWrite.get();
    l.err = err.get();
    l.job = job.get();
    auto pi = launch(l);
    if (!pi) return std::unexpected(pi.error());
    UniqueHandle process(pi->hProcess);
    inRead.reset();
    outWrite.reset();
    err.reset();

    RunResult result;
    std::thread writer([&] {
        std::size_t done = 0;
        while (done < input.size()) {
            DWORD n = 0;
            DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(input.size() - done, 1 << 16));
            if (!WriteFile(inWrite.get(), input.data() + done, chunk, &n, nullptr)) break;
            done += n;
        }
        inWrite.reset();
    });
    std::thread reader([&] {
        char buf[4096];
        DWORD n = 0;
        while (ReadFile(outRead.get(), buf, sizeof buf, &n, nullptr) && n > 0) result.output.append(buf, n);
    });

    if (WaitForSingleObject(process.get(), static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) {
        result.timedOut = true;
        TerminateJobObject(job.get(), 1);
        WaitForSingleObject(process.get(), INFINITE);
    }
    DWORD code = 0;
    if (GetExitCodeProcess(process.get(), &code)) result.exitCode = static_cast<int>(code);
    TerminateJobObject(job.get(), 1);  // leftovers of a helper that has ended
    writer.join();
    reader.join();
    return result;
}

std::filesystem::path findOnPath(std::string_view name) {
    if (name.empty()) return {};
    std::filesystem::path file(toWide(name));
    if (!file.has_extension()) file += L".exe";
    DWORD n = GetEnvironmentVariableW(L"PATH", nullptr, 0);
    if (n == 0) return {};
    std::wstring path(n, L'\0');
    path.resize(GetEnvironmentVariableW(L"PATH", path.data(), n));
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find(L';', start);
        if (end == std::wstring::npos) end = path.size();
        std::wstring dir = path.substr(start, end - start);
        if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') dir = dir.substr(1, dir.size() - 2);
        // Relative entries would make the answer depend on the working folder.
        if (!dir.empty() && std::filesystem::path(dir).is_absolute()) {
            auto candidate = std::filesystem::path(dir) / file;
            std::error_code ec;
            if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
        }
        start = end + 1;
    }
    return {};
}

}  // namespace velkora::platform
