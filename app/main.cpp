#include "app/startup.hpp"

int main() { return velkora::runProgram(); }
