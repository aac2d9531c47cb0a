#include "app/bridge.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <thread>
#include <vector>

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
    services.watched = [&vpn] { vpn.Watched(); };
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
    // Only while it holds: every other record keeps its four fields.
    if (record.noAnswer) j["noAnswer"] = true;
    j["state"] = record.state;
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

using Arguments = std::vector<std::string>;

// One command: its name, whether it changes something, and what it does. Commands
// that change something run only for POST: a page of another site must never reach
// them through a plain link or image (a GET).
struct Command {
    std::string_view name;
    bool effect;
    std::string (*run)(const BridgeServices&, Arguments&);
};

std::string argument(const Arguments& args, std::size_t i) { return i < args.size() ? args[i] : std::string(); }

constexpr Command kCommands[] = {
    {"quit", true, [](const BridgeServices& s, Arguments&) { s.quit(); return std::string(); }},
    {"show", true, [](const BridgeServices& s, Arguments& a) { return s.show(argument(a, 0)); }},
    {"copy", true, [](const BridgeServices& s, Arguments& a) { s.copy(argument(a, 0)); return std::string(); }},
    {"hwid", false, [](const BridgeServices& s, Arguments&) { return s.hwid(); }},
    {"paste", true,
     [](const BridgeServices& s, Arguments&) {
         auto text = s.paste();
         if (text.size() > kPasteLimit) text.resize(kPasteLimit);
         return text;
     }},
    {"state", false,
     [](const BridgeServices& s, Arguments& a) {
         // The home screen's once-a-second read says "home": it keeps the traffic checks going.
         if (argument(a, 0) == "home" && s.watched) s.watched();
         return stateJson(s.state());
     }},
    {"build", false, [](const BridgeServices& s, Arguments&) { return std::string(s.buildStamp); }},
    {"model", false, [](const BridgeServices& s, Arguments&) { return std::string(s.model); }},
    {"connect", true,
     [](const BridgeServices& s, Arguments& a) {
         log("connect requested:", argument(a, 1));
         s.start(argument(a, 0), argument(a, 1), argument(a, 2), std::string());
         return std::string();
     }},
    {"openUrl", true,
     [](const BridgeServices& s, Arguments& a) {
         auto address = argument(a, 0);
         // Only web and Telegram links: never a script, a file or another handler.
         if (address.starts_with("https://") || address.starts_with("http://") || address.starts_with("tg://"))
             s.openUrl(address);
         return std::string();
     }},
    {"version", false, [](const BridgeServices& s, Arguments&) { return std::string(s.version); }},
    {"connectEx", true,
     [](const BridgeServices& s, Arguments& a) {
         auto routing = argument(a, 3);
         log("connect requested:", argument(a, 1), "routing", routing.size());
         s.start(argument(a, 0), argument(a, 1), argument(a, 2), std::move(routing));
         return std::string();
     }},
    {"osVersion", false, [](const BridgeServices& s, Arguments&) { return s.osVersion(); }},
    {"autostart", true, [](const BridgeServices& s, Arguments& a) { return s.autostart(argument(a, 0)); }},
    // Answers a page load whether it is the first of this run; asking uses the answer up.
    {"firstLoad", true, [](const BridgeServices& s, Arguments&) { return std::string(s.firstLoad() ? "1" : "0"); }},
    // The data folder, when start-up found it cannot be written; empty otherwise.
    {"unwritableFolder", false, [](const BridgeServices& s, Arguments&) { return s.unwritableFolder(); }},
    {"disconnect", true,
     [](const BridgeServices& s, Arguments&) {
         log("disconnect requested");
         s.stop();
         return std::string();
     }},
};

const Command* findCommand(std::string_view name) {
    for (const auto& c : kCommands)
        if (c.name == name) return &c;
    return nullptr;
}

}  // namespace

http::Response bridge(const http::Request& request, const BridgeServices& services) {
    std::string_view name = request.path();
    if (name.starts_with(kPrefix)) name.remove_prefix(kPrefix.size());

    if (fromElsewhere(request)) return http::errorReply(403, "forbidden");
    const Command* command = findCommand(name);
    if (command && command->effect && request.method != "POST") {
        auto reply = http::errorReply(405, "405 method not allowed");
        reply.set("Allow", "POST");
        return reply;
    }
    if (!command) return Router::notFound();

    auto args = decodeArguments(request.body);
    http::Response response;
    response.status = 200;
    response.set("Content-Type", "text/plain; charset=utf-8");
    response.body = command->run(services, args);
    return response;
}

}  // namespace velkora
