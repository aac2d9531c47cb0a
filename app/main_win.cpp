// The Windows entry point: a windowed program, so no console window opens with it.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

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
}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    int status = velkora::runProgram(arguments());
    // Server and helper threads may still run: end without static destructors,
    // which they could still be using.
    std::fflush(nullptr);
    std::_Exit(status);
}
