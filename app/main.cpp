#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/main_args.hpp"
#include "app/startup.hpp"
#include "desktop/window_host_linux.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
    // Help, the version and a refused option are answered before anything starts:
    // no log, no port, no window.
    auto choice = velkora::readArguments(args);
    if (choice.kind != velkora::LaunchChoice::Kind::Run) {
        std::FILE* out = choice.kind == velkora::LaunchChoice::Kind::Refused ? stderr : stdout;
        std::fwrite(choice.text.data(), 1, choice.text.size(), out);
        std::fflush(out);
        return choice.status;
    }
    velkora::handOnStartupToken();
    int status = velkora::runProgram(args);
    // Server and helper threads may still run: end without static destructors.
    std::fflush(nullptr);
    std::_Exit(status);
}
