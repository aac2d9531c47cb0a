#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/startup.hpp"

int main(int argc, char** argv) {
    int status = velkora::runProgram(std::vector<std::string>(argv + std::min(argc, 1), argv + argc));
    // Server and helper threads may still run: end without static destructors.
    std::fflush(nullptr);
    std::_Exit(status);
}
