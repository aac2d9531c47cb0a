#include <cstdio>
#include <cstdlib>

#include "app/startup.hpp"

int main() {
    int status = velkora::runProgram();
    // Server and helper threads may still run: end without static destructors.
    std::fflush(nullptr);
    std::_Exit(status);
}
