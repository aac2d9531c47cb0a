#include "app/bridge.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <string_view>
#include <thread>

#include "app/log.hpp"

namespace velkora {
namespace {

constexpr std::string_view kPrefix = "/bridge/";
constexpr std::size_t kPasteLimit = 300;  // bytes; the cut may fall inside a character

// The arguments by position. Whatever does not decode is absent: a body that is not
// a JSON array gives none, an element that is not a string gives "".
std::vector<std::string> decodeArguments(std::string_view body) {
    if (body.size() > http::kBodyLimit) body = body.substr(0, http::kBodyLimit);
    auto doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
    std::vector<std::string> args;
    if (!doc.is_array()) return args;
    args.reserve(doc.size());
    for (const auto& item : doc) args.push_back(item.is_string() ? item.get<std::string>() : std::string());
    return args;
}

}  // namespace

void wireVpn(BridgeServices& services, VPN& vpn) {
    services.state = [&vpn] { return vpn.State(); };
    services.start = [&vpn](std::string servers, std::string selected, std::string label, std::string routing) {
        // Taken now, so a disconnect sent right after this reply wins even over a task
        // that has not begun yet.
        auto requested = vpn.startRequested();
        std::thread([&vpn, servers = std::move(servers), selected = std::move(selected), label = std::move(label),
                     routing = std::move(routing), requested]() mutable {
            vpn.Start(std::move(servers), std::move(selected), std::move(label), std::move(routing), requested);
        }).detach();
    };
    services.stop = [&vpn] { std::thread([&vpn] { vpn.Stop(); }).detach(); };
}

std::string stateJson(const StateRecord& record) {
    nlohmann::json j = nlohmann::json::object();  // ordered by key
    j["connectedAt"] = record.connectedAt;
    j["error"] = record.error;
    j["label"] = record.label;
    j["state"] = record.state;
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

http::Response bridge(const http::Request& request, const BridgeServices& services) {
    std::string_view name = request.path();
    if (name.starts_with(kPrefix)) name.remove_prefix(kPrefix.size());

    auto args = decodeArguments(request.body);
    auto arg = [&](std::size_t i) { return i < args.size() ? args[i] : std::string(); };

    std::string reply;
    if (name == "quit") {
        services.quit();
    } else if (name == "show") {
        services.show();
    } else if (name == "copy") {
        services.copy(arg(0));
    } else if (name == "hwid") {
        reply = services.hwid();
    } else if (name == "paste") {
        reply = services.paste();
        if (reply.size() > kPasteLimit) reply.resize(kPasteLimit);
    } else if (name == "state") {
        reply = stateJson(services.state());
    } else if (name == "build") {
        reply = std::string(services.buildStamp);
    } else if (name == "model") {
        reply = std::string(services.model);
    } else if (name == "connect") {
        log("connect requested:", arg(1));
        services.start(arg(0), arg(1), arg(2), std::string());
    } else if (name == "openUrl") {
        auto address = arg(0);
        // Only web and Telegram links: never a script, a file or another handler.
        if (address.starts_with("https://") || address.starts_with("http://") || address.starts_with("tg://"))
            services.openUrl(address);
    } else if (name == "version") {
        reply = std::string(services.version);
    } else if (name == "connectEx") {
        auto routing = arg(3);
        log("connect requested:", arg(1), "routing", routing.size());
        services.start(arg(0), arg(1), arg(2), std::move(routing));
    } else if (name == "osVersion") {
        reply = services.osVersion();
    } else if (name == "disconnect") {
        log("disconnect requested");
        services.stop();
    } else {
        return http::errorReply(404, "404 page not found");
    }

    http::Response response;
    response.status = 200;
    response.set("Content-Type", "text/plain; charset=utf-8");
    response.body = std::move(reply);
    return response;
}

}  // namespace velkora
