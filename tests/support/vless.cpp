/*
 * Builds matching server and client settings for a VLESS link on the loopback address. Both draw
 * the user id from one JSON template, so the two sides agree.
 */
#include "tests/support/vless.hpp"

#include <stdexcept>

#include "tests/support/temp_dir.hpp"

namespace velkora::test {

namespace {

const nlohmann::json& serverTemplate() {
    // Parsed once, on first use; if this throws, the next call tries again.
    static const nlohmann::json tpl = [] {
        auto text = readFile(VELKORA_TEST_SUPPORT_DIR "/vless-server.json");
        // A missing file reads as empty text, which fails to parse and so reaches the same error.
        auto doc = nlohmann::json::parse(text, nullptr, false);
        if (doc.is_discarded()) throw std::runtime_error("tests/support/vless-server.json is missing or damaged");
        return doc;
    }();
    return tpl;
}

}  // namespace

std::string vlessUserId() { return serverTemplate().at("inbounds").at(0).at("settings").at("clients").at(0).at("id"); }

nlohmann::json vlessServerConfig(int port, const std::string& redirect) {
    // A copy, so the shared template keeps its values for later calls.
    auto config = serverTemplate();
    config["inbounds"][0]["port"] = port;
    config["outbounds"][0]["settings"]["redirect"] = redirect;
    return config;
}

nlohmann::json vlessOutbound(int port) {
    return {{"protocol", "vless"},
            {"settings",
             {{"vnext",
               {{{"address", "127.0.0.1"}, {"port", port}, {"users", {{{"id", vlessUserId()}, {"encryption", "none"}}}}}}}}},
            {"streamSettings", {{"network", "tcp"}}}};
}

}  // namespace velkora::test
