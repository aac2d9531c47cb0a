// The Windows entry point: a windowed program, so no console window opens with it.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "app/startup.hpp"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    // Before any library is loaded: by bare name only from the system folder, never
    // from the program's folder (a download folder, an unpacked zip) or the working one.
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
    int status = velkora::runProgram();
    // Server and helper threads may still run: end without static destructors,
    // which they could still be using.
    std::fflush(nullptr);
    std::_Exit(status);
}
