// Lets Debian's v2ray 4.34 stand in for the engine in development and tests: accepts the
// engine's command line ("run -c FILE", optionally "-test"), rewrites the configuration
// into what v2ray 4.34 reads, and replaces itself with v2ray in the same process, so
// whoever started and later kills this process kills the engine itself.
//
// The two differences that matter: v2ray 4.34 wants "type": "field" on every routing rule,
// and does not know "quic" as a sniffing protocol.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

using nlohmann::json;

namespace {

int usage() {
    std::fprintf(stderr, "usage: engine-compat run [-test] -c CONFIG\n");
    return 2;
}

void translate(json& config) {
    if (auto routing = config.find("routing"); routing != config.end() && routing->is_object())
        if (auto rules = routing->find("rules"); rules != routing->end() && rules->is_array())
            for (auto& rule : *rules)
                if (rule.is_object()) rule["type"] = "field";
    if (auto inbounds = config.find("inbounds"); inbounds != config.end() && inbounds->is_array())
        for (auto& in : *inbounds) {
            if (!in.is_object()) continue;
            auto sniff = in.find("sniffing");
            if (sniff == in.end() || !sniff->is_object()) continue;
            auto over = sniff->find("destOverride");
            if (over == sniff->end() || !over->is_array()) continue;
            json kept = json::array();
            for (auto& p : *over)
                if (p != "quic") kept.push_back(p);
            *over = std::move(kept);
        }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty() || args[0] != "run") return usage();
    bool test = false;
    std::string file;
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "-test") test = true;
        else if (args[i] == "-c" && i + 1 < args.size() && file.empty()) file = args[++i];
        else return usage();
    }
    if (file.empty()) return usage();

    std::ifstream in(file, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "engine-compat: cannot read %s: %s\n", file.c_str(), std::strerror(errno));
        return 23;
    }
    std::stringstream text;
    text << in.rdbuf();
    json config = json::parse(text.str(), nullptr, false);
    if (!config.is_object()) {
        std::fprintf(stderr, "engine-compat: %s is not a JSON object\n", file.c_str());
        return 23;
    }
    translate(config);

    const std::string out = file + ".v2ray.json";
    {
        std::ofstream o(out, std::ios::binary | std::ios::trunc);
        o << config.dump(1, ' ', false, json::error_handler_t::replace) << '\n';
        if (!o.flush()) {
            std::fprintf(stderr, "engine-compat: cannot write %s\n", out.c_str());
            return 23;
        }
    }

    // VELKORA_V2RAY names another v2ray binary; by default it is looked up on PATH.
    const char* v2ray = std::getenv("VELKORA_V2RAY");
    if (!v2ray || !*v2ray) v2ray = "v2ray";
    std::vector<const char*> exec = {v2ray};
    if (test) exec.push_back("-test");
    exec.push_back("-config");
    exec.push_back(out.c_str());
    exec.push_back(nullptr);
    std::fflush(nullptr);
    execvp(v2ray, const_cast<char* const*>(exec.data()));
    std::fprintf(stderr, "engine-compat: cannot run %s: %s\n", v2ray, std::strerror(errno));
    return 127;
}
