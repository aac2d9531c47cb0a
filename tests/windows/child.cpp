// A small console program that the Windows tests start as a child, to see from the
// inside what a started process was given. The first argument picks what it does.
#include <windows.h>

#include <shellapi.h>
#include <wincrypt.h>
#include <tlhelp32.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "platform/signals.hpp"
#include "platform/win32.hpp"
#include "tests/windows/support.hpp"

using namespace velkora::platform;

namespace {

void put(HANDLE h, const std::string& s) {
    DWORD n = 0;
    WriteFile(h, s.data(), static_cast<DWORD>(s.size()), &n, nullptr);
}
void out(const std::string& s) { put(GetStdHandle(STD_OUTPUT_HANDLE), s); }

std::string readAll(HANDLE h) {
    std::string all;
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) all.append(buf, n);
    return all;
}

std::wstring self() {
    wchar_t path[MAX_PATH];
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    return path;
}

// Starts another copy of this program through the program's own spawn, tied to
// this process, and prints the copy's process id.
std::unique_ptr<Process> startTiedSleeper() {
    SpawnOptions opts;
    opts.tieToProgram = true;
    auto p = spawn({toUtf8(self()), "sleep"}, opts);
    if (!p) {
        out("error " + p.error() + "\n");
        ExitProcess(2);
    }
    out(std::to_string((*p)->pid()) + "\n");
    return std::move(*p);
}


// Adds the certificate in a PEM file to the machine's trusted roots, or takes it out again:
// what an administrator does for a private root, and what the tests' servers need on
// Windows, where the engine checks certificates with the system's roots only.
int trustRoot(const wchar_t* file, bool add) {
    HANDLE f = CreateFileW(file, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) {
        out("cannot read the certificate\n");
        return 1;
    }
    const std::string pem = readAll(f);
    CloseHandle(f);
    DWORD size = 0;
    if (!CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, nullptr, &size,
                              nullptr, nullptr)) {
        out("not a PEM certificate\n");
        return 1;
    }
    std::vector<BYTE> der(size);
    CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, der.data(), &size,
                         nullptr, nullptr);
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT");
    if (!store) {
        out("no root store (" + std::to_string(GetLastError()) + ")\n");
        return 1;
    }
    bool done = false;
    if (add) {
        done = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), size,
                                                CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    } else if (PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), size)) {
        PCCERT_CONTEXT found = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, cert, nullptr);
        done = !found || CertDeleteCertificateFromStore(found);  // deleting frees it
        CertFreeCertificateContext(cert);
    }
    CertCloseStore(store, 0);
    out(done ? "done\n" : "failed (" + std::to_string(GetLastError()) + ")\n");
    return done ? 0 : 1;
}

}  // namespace

int wmain() {
    int argc = 0;
    wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::string mode = argc > 1 ? toUtf8(wargv[1]) : "";

    if (mode == "args") {
        // Every argument as the system splits the command line, each ended by a NUL.
        for (int i = 2; i < argc; ++i) out(toUtf8(wargv[i]) + std::string(1, '\0'));
        return 0;
    }
    if (mode == "load" && argc > 2) {
        // A library by bare name, the way a program that sets no search rules loads it.
        return LoadLibraryW(wargv[2]) ? 0 : 1;
    }
    if (mode == "report") {
        STARTUPINFOW si{};
        si.cb = sizeof si;
        GetStartupInfoW(&si);
        HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
        wchar_t cwd[MAX_PATH];
        GetCurrentDirectoryW(MAX_PATH, cwd);
        out("showwindow=" + std::to_string((si.dwFlags & STARTF_USESHOWWINDOW) ? si.wShowWindow : -1) + "\n");
        out("stdin=" + std::string(GetFileType(in) == FILE_TYPE_CHAR ? "char" : "other") + " bytes=" +
            std::to_string(readAll(in).size()) + "\n");
        out("cwd=" + toUtf8(cwd) + "\n");
        put(GetStdHandle(STD_ERROR_HANDLE), "stderr too\n");
        return 7;
    }
    if (mode == "probe" && argc > 2) {
        // Is this handle value open in the child? Only inherited handles can be.
        auto value = static_cast<std::uintptr_t>(std::stoull(toUtf8(wargv[2])));
        DWORD flags = 0;
        out(GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags) ? "open\n" : "closed\n");
        return 0;
    }
    if (mode == "echo") {
        out(readAll(GetStdHandle(STD_INPUT_HANDLE)));
        return argc > 2 ? std::stoi(toUtf8(wargv[2])) : 0;
    }
    if (mode == "sleep") {
        Sleep(INFINITE);
        return 0;
    }
    if (mode == "up-then-sleep") {
        out("up\n");
        Sleep(INFINITE);
        return 0;
    }
    if (mode == "signals") {
        // The program's way out, in small: note the signal and end at once.
        // Its Windows id goes to a file when asked for, for a watcher of its status.
        if (const wchar_t* idFile = _wgetenv(L"VELKORA_CHILD_ID_FILE")) {
            HANDLE f = CreateFileW(idFile, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
            if (f != INVALID_HANDLE_VALUE) {
                put(f, std::to_string(GetCurrentProcessId()) + "\n");
                CloseHandle(f);
            }
        }
        watchSignals([] {
            out("stopped\n");
            ExitProcess(0);
        });
        out("ready\n");
        Sleep(INFINITE);
    }
    if (mode == "run" && argc > 2) {
        // Runs a program to its end and prints its Windows exit status (the status
        // Wine's own process shows can differ: it may be killed while it exits).
        std::vector<std::string> argv;
        for (int i = 2; i < argc; ++i) argv.push_back(toUtf8(wargv[i]));
        auto p = spawn(argv);
        if (!p) {
            out("error " + p.error() + "\n");
            return 2;
        }
        out("started\n");
        out("exit " + std::to_string((*p)->wait()) + "\n");
        return 0;
    }
    if (mode == "pid-of" && argc > 2) {
        // The Windows process id of the first process with this file name.
        HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
        PROCESSENTRY32W e{};
        e.dwSize = sizeof e;
        for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e)) {
            if (_wcsicmp(e.szExeFile, wargv[2]) == 0) {
                out(std::to_string(e.th32ProcessID) + "\n");
                CloseHandle(snap);
                return 0;
            }
        }
        CloseHandle(snap);
        return 1;
    }
    if (mode == "exit-code-of" && argc > 2) {
        // Waits for the process whose Windows id is given and prints its Windows exit
        // status, which the Unix side of a Wine process does not always show: Wine may
        // kill a process that is already ending.
        const auto pid = static_cast<DWORD>(std::stoul(toUtf8(wargv[2])));
        HANDLE p = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
        if (!p) {
            out("no process\n");
            return 1;
        }
        out("watching\n");
        WaitForSingleObject(p, INFINITE);
        DWORD code = 0;
        GetExitCodeProcess(p, &code);
        CloseHandle(p);
        out("exit " + std::to_string(code) + "\n");
        return 0;
    }
    if (mode == "end-session" && argc > 2) {
        // Plays Windows logging the user off, for the program whose id is given.
        const auto pid = static_cast<DWORD>(std::stoul(toUtf8(wargv[2])));
        HWND found = nullptr;
        for (int attempt = 0; attempt < 100 && !found; ++attempt) {
            found = velkora::wintest::sessionWindowOf(pid);
            if (!found) Sleep(50);
        }
        if (!found) {
            out("no session window\n");
            return 1;
        }
        DWORD_PTR answer = 0;
        SendMessageTimeoutW(found, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_ABORTIFHUNG, 10000, &answer);
        SendMessageTimeoutW(found, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_ABORTIFHUNG, 10000, &answer);
        return 0;
    }
    if ((mode == "trust-root" || mode == "distrust-root") && argc > 2) return trustRoot(wargv[2], mode == "trust-root");
    if (mode == "parent") {
        // Lives on with its tied child until it is killed from outside.
        auto child = startTiedSleeper();
        Sleep(INFINITE);
        return 0;
    }
    if (mode == "parent-dies") {
        // Ends the moment the tied child exists, without any clean-up of its own.
        auto child = startTiedSleeper();
        TerminateProcess(GetCurrentProcess(), 0);
    }
    if (mode.starts_with("--app=")) {
        // Standing in for Edge: records its arguments beside itself and exits with
        // the status named in the file "status" there (0 when there is none).
        auto dir = std::filesystem::path(self()).parent_path();
        HANDLE f = CreateFileW((dir / L"args.txt").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        for (int i = 1; i < argc; ++i) put(f, toUtf8(wargv[i]) + std::string(1, '\0'));
        CloseHandle(f);
        HANDLE s = CreateFileW((dir / L"status").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        if (s == INVALID_HANDLE_VALUE) return 0;
        auto text = readAll(s);
        CloseHandle(s);
        return std::stoi(text);
    }
    return 99;
}
