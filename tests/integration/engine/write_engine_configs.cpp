// Writes the engine configuration of every routing mode, with one server and with the
// balancer, into a folder, for the engine to check. Without a server list: a list of its
// own (one entry the builder must skip); with one (the test servers' entries): each entry
// on its own and all of them in "Авто".
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "engine/config_builder.hpp"

// Each path written goes to stdout on a line of its own and complaints go to stderr, so the output
// can be read as a plain file list. The exit code is 2 for wrong arguments or an unusable server
// list, 1 at the first configuration the builder refuses (files already written stay), and 0 once
// every mode and selection is done.
int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: %s FOLDER [SERVERS_FILE]\n", argv[0]);
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    std::string servers = R"([
      {"id":"nl","name":"Amsterdam","kind":"vless","outbound":{"protocol":"vless","tag":"x",
        "settings":{"vnext":[{"address":"127.0.0.1","port":47501,
          "users":[{"id":"5783a3e7-e373-51cd-8642-c83782b807c5","encryption":"none"}]}]},
        "streamSettings":{"network":"tcp","security":"none"}}},
      {"id":"de","name":"Frankfurt","outbound":"not an object"},
      {"id":"fi","name":"Helsinki","outbound":{"protocol":"vmess",
        "settings":{"vnext":[{"address":"127.0.0.1","port":47502,
          "users":[{"id":"b831381d-6324-4d53-ad4f-8cda48b30811","alterId":0,"security":"auto"}]}]},
        "streamSettings":{"network":"tcp"}}}
    ])";
    // "de", the entry with a broken outbound, is not selected by itself; it reaches the builder
    // only as part of the list. Six modes with these two selections give 12 files.
    std::vector<std::string> selections = {"fi", "auto"};
    if (argc == 3) {
        std::ifstream in(argv[2], std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        // With exceptions off, bad JSON yields a discarded value, which is not an array, so the
        // check below also catches a file that could not be opened (empty text).
        auto list = nlohmann::json::parse(text.str(), nullptr, false);
        if (!list.is_array() || list.empty()) {
            std::fprintf(stderr, "%s: not a server list\n", argv[2]);
            return 2;
        }
        servers = text.str();
        selections.clear();
        for (const auto& e : list) selections.push_back(e.value("id", ""));
        selections.push_back("auto");
    }
    // A fragment without outer braces, spliced in after "mode". Some entries keep spaces around
    // them, so the builder meets untrimmed input too.
    const std::string sets = R"("proxy":{"domain":["domain:example.com"," domain:youtube.com ","full:a.b.example"],
                                         "ip":["8.8.8.8","2001:4860::/32"," 9.9.9.0/24"]},
                                "direct":{"domain":["domain:ya.ru","domain:gosuslugi.ru"],"ip":["77.88.8.8/32","2a02:6b8::/32"]})";
    const struct {
        const char* name;
        std::string routing;
    } modes[] = {
        {"none", ""},
        {"all", R"({"mode":"all",)" + sets + "}"},
        {"sites", R"({"mode":"sites",)" + sets + "}"},
        {"sites-empty", R"({"mode":"sites"})"},
        {"smart", R"({"mode":"smart",)" + sets + "}"},
        {"smart-plain", R"({"mode":"smart"})"},
    };
    for (const auto& mode : modes) {
        for (const auto& selected : selections) {
            auto config = velkora::buildConfig(servers, selected, mode.routing);
            if (!config) {
                std::fprintf(stderr, "%s/%s: %s\n", mode.name, selected.c_str(), config.error().c_str());
                return 1;
            }
            const auto file = folder / (std::string(mode.name) + "-" + selected + ".json");
            // The temporary stream closes at the end of this statement, so the file is flushed
            // before its path is printed. Nothing here creates the folder; it must already exist.
            std::ofstream(file, std::ios::binary) << *config;
            std::printf("%s\n", file.c_str());
        }
    }
    return 0;
}
