// The Windows entry point: a windowed program, so no console window opens with it.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/main_args.hpp"
#include "app/startup.hpp"
#include "platform/win32.hpp"

namespace {
// The arguments after the program's name, split by the system's own rules.
std::vector<std::string> arguments() {
    std::vector<std::string> args;
    int n = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &n);
    if (!argv) return args;
    for (int i = 1; i < n; ++i) args.push_back(velkora::platform::toUtf8(argv[i]));
    LocalFree(argv);
    return args;
}

// A windowed program has no console of its own. Output redirected by the caller
// (a pipe, a file) gets the UTF-8 text; otherwise the console of the command prompt
// that started it, if any; otherwise a message box, so a user who started it from a
// shortcut still sees the answer.
void answer(const velkora::LaunchChoice& choice) {
    bool error = choice.kind == velkora::LaunchChoice::Kind::Refused;
    HANDLE out = GetStdHandle(error ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
    std::wstring wide = velkora::platform::toWide(choice.text);
    DWORD written = 0;
    if (out && out != INVALID_HANDLE_VALUE) {
        DWORD type = GetFileType(out);
        if (type == FILE_TYPE_CHAR &&
            WriteConsoleW(out, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr))
            return;
        if (type != FILE_TYPE_UNKNOWN &&
            WriteFile(out, choice.text.data(), static_cast<DWORD>(choice.text.size()), &written, nullptr))
            return;
    }
    if (AttachConsole(ATTACH_PARENT_PROCESS)) {
        HANDLE console = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     nullptr, OPEN_EXISTING, 0, nullptr);
        bool shown = false;
        if (console != INVALID_HANDLE_VALUE) {
            // The prompt has already come back: start on a line of its own.
            shown = WriteConsoleW(console, L"\r\n", 2, &written, nullptr) &&
                    WriteConsoleW(console, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
            CloseHandle(console);
        }
        FreeConsole();
        if (shown) return;
    }
    MessageBoxW(nullptr, wide.c_str(), L"VELKORA VPN", error ? MB_OK | MB_ICONWARNING : MB_OK | MB_ICONINFORMATION);
}
}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    // Before any library is loaded: by bare name only from the system folder, never
    // from the program's folder (a download folder, an unpacked zip) or the working one.
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
    auto args = arguments();
    // Help, the version and a refused option are answered before anything starts:
    // no log, no port, no window.
    auto choice = velkora::readArguments(args);
    if (choice.kind != velkora::LaunchChoice::Kind::Run) {
        answer(choice);
        return choice.status;
    }
    int status = velkora::runProgram(args);
    // Server and helper threads may still run: end without static destructors,
    // which they could still be using.
    std::fflush(nullptr);
    std::_Exit(status);
}
