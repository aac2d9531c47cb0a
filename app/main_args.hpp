#pragma once
// The command line: the program takes almost none, but a user who asks for help or
// the version gets an answer and nothing starts, and a mistyped option is refused.
#include <string>
#include <vector>

namespace velkora {

struct LaunchChoice {
    enum class Kind { Run, Help, Version, Refused };
    Kind kind = Kind::Run;
    // For every kind but Run: what to print (to standard output for help and version,
    // to standard error for a refusal), and the exit status.
    std::string text;
    int status = 0;
};

// What the arguments after the program's name ask for. "--background" (the log-in
// start) runs the program; so does a bare word, which desktops may pass.
LaunchChoice readArguments(const std::vector<std::string>& args);

}  // namespace velkora
