// Prints the engine configuration for a server list file, a selection and a routing
// preference, as a connect would write it.
#include <cstdio>
#include <fstream>
#include <sstream>

#include "engine/config_builder.hpp"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s SERVERS_FILE SELECTED ROUTING_JSON\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::stringstream servers;
    servers << in.rdbuf();
    auto config = velkora::buildConfig(servers.str(), argv[2], argv[3]);
    if (!config) {
        std::fprintf(stderr, "%s\n", config.error().c_str());
        return 1;
    }
    std::fwrite(config->data(), 1, config->size(), stdout);
    return 0;
}
