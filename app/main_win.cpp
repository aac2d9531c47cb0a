// The Windows entry point: a windowed program, so no console window opens with it.
#include <windows.h>

#include "app/startup.hpp"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) { return velkora::runProgram(); }
