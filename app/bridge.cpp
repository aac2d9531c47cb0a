#include "app/bridge.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <string_view>
#include <thread>

#include "app/router.hpp"
#include "platform/log.hpp"

namespace velkora {
namespace {

constexpr std::string_view kPrefix = "/bridge/";
constexpr std::size_t kPasteLimit = 300;  // bytes; the cut may fall inside a character

// No command takes more than this many arguments; later ones are not kept.
constexpr std::size_t kMaxArguments = 8;

// Reads the arguments straight from the body, element by element, keeping only the
// ones a command can use: a body of a megabyte never becomes a tree of a megabyte's
// worth of nodes. The rest of the body is still checked.
class ArgumentReader final : public nlohmann::json_sax<nlohmann::json> {
public:
    std::vector<std::string> args;

    bool null() override { return element(); }
    bool boolean(bool) override { return element(); }
    bool number_integer(number_integer_t) override { return element(); }
    bool number_unsigned(number_unsigned_t) override { return element(); }
    bool number_float(number_float_t, const string_t&) override { return element(); }
    bool binary(binary_t&) override { return element(); }
    bool string(string_t& s) override { return element(&s); }
    bool start_object(std::size_t) override { return open(false); }
    bool key(string_t&) override { return true; }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(true); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

    bool isArray() const { return array_; }

private:
    // An element of the top-level array; anything but a string counts as "".
    bool element(string_t* text = nullptr) {
        if (depth_ == 1 && args.size() < kMaxArguments) args.push_back(text ? std::move(*text) : std::string());
        return true;
    }
    bool open(bool array) {
        if (depth_ == 0) array_ = array;
        else element();
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }

    int depth_ = 0;
    bool array_ = false;
};

// The arguments by position. Whatever does not decode is absent: a body that is not
// a JSON array gives none, an element that is not a string gives "".
std::vector<std::string> decodeArguments(std::string_view body) {
    if (body.size() > http::kBodyLimit) body = body.substr(0, http::kBodyLimit);
    ArgumentReader reader;
    bool ok = nlohmann::json::sax_parse(body, &reader, nlohmann::json::input_format_t::json, /*strict=*/true,
                                        /*ignore_comments=*/false);
    if (!ok || !reader.isArray()) return {};
    return std::move(reader.args);
}

// Commands that change something: a page of another site must never reach them
// through a plain link or image (a GET), only the page's own POST does.
bool hasEffect(std::string_view name) {
    static constexpr std::array<std::string_view, 8> kEffects = {"connect", "connectEx", "disconnect", "quit",
                                                                 "show",    "openUrl",   "copy",       "paste"};
    return std::find(kEffects.begin(), kEffects.end(), name) != kEffects.end();
}

// The browser says where a request comes from; only our own page ("same-origin")
// and the user's own action ("none") may use the bridge. Callers that send no such
// header (a second start of the program) are judged by the access guard alone.
bool fromElsewhere(const http::Request& request) {
    auto site = request.header("Sec-Fetch-Site");
    return site && *site != "same-origin" && *site != "none";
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

    if (fromElsewhere(request)) return http::errorReply(403, "forbidden");
    if (hasEffect(name) && request.method != "POST") {
        auto reply = http::errorReply(405, "405 method not allowed");
        reply.set("Allow", "POST");
        return reply;
    }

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
        return Router::notFound();
    }

    http::Response response;
    response.status = 200;
    response.set("Content-Type", "text/plain; charset=utf-8");
    response.body = std::move(reply);
    return response;
}

}  // namespace velkora
