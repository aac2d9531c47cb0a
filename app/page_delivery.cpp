#include "app/page_delivery.hpp"

#include <array>
#include <map>
#include <optional>
#include <utility>

#include "app/router.hpp"
#include "embedded/chrome_body_html.hpp"
#include "embedded/chrome_style_html.hpp"
#include "embedded/ui_app_js.hpp"
#include "embedded/ui_bridge_js.hpp"
#include "embedded/ui_index_html.hpp"
#include "velkora/build_settings.hpp"

namespace velkora {
namespace {

// The same page files serve a phone host; these three phrases speak of a phone.
// Order matters where two could start at one position: the first one wins.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kWording{{
    {"Вход на другом телефоне", "Вход на другом устройстве"},
    {"потеряете телефон", "потеряете устройство"},
    {"на новом телефоне", "на новом устройстве"},
}};

constexpr std::string_view kAppTag = R"(<script src="app.js"></script>)";
constexpr std::string_view kBridgeAndAppTags = R"(<script src="bridge.js"></script><script src="app.js"></script>)";
constexpr std::string_view kRelativeApi = R"(const API = "/api/app";)";

void replaceFirst(std::string& s, std::string_view from, std::string_view to) {
    if (from.empty()) return;
    auto at = s.find(from);
    if (at != std::string::npos) s.replace(at, from.size(), to);
}

bool endsWith(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The request target's path with %XX escapes decoded; nothing for a broken escape.
std::optional<std::string> decodedPath(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] != '%') {
            out += path[i];
            continue;
        }
        if (i + 2 >= path.size()) return std::nullopt;
        int hi = hexValue(path[i + 1]), lo = hexValue(path[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

}  // namespace

std::string deviceWording(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 64);
    for (std::size_t i = 0;;) {
        // The nearest phrase from here on; of two starting at one position, the
        // first in the list. Searching beats testing every byte: pages are served
        // with this on every request.
        std::size_t at = std::string_view::npos;
        const std::pair<std::string_view, std::string_view>* hit = nullptr;
        for (const auto& wording : kWording) {
            if (auto p = text.find(wording.first, i); p < at) {
                at = p;
                hit = &wording;
            }
        }
        if (!hit) return out.append(text.substr(i));
        out.append(text.substr(i, at - i)).append(hit->second);
        i = at + hit->first.size();
    }
}

const PageSet& embeddedPages() {
    static const PageSet pages{
        .files = {{"index.html", embedded::ui_index_html()},
                  {"app.js", embedded::ui_app_js()},
                  {"bridge.js", embedded::ui_bridge_js()}},
        .styleBlock = embedded::chrome_style_html(),
        .bodyBlock = embedded::chrome_body_html(),
        .serviceOrigin = settings::serviceOrigin,
    };
    return pages;
}

namespace {

// The file a request names: "index.html" for the root; nothing for a broken escape.
std::optional<std::string> fileName(const http::Request& req) {
    auto path = decodedPath(req.path());
    if (!path) return std::nullopt;
    std::string_view name = *path;
    if (name.starts_with('/')) name.remove_prefix(1);
    if (name.empty()) name = "index.html";
    return std::string(name);
}

http::Response makePage(const PageSet& pages, std::string_view name, std::string_view content) {
    http::Response res;
    res.body.assign(content);
    if (endsWith(name, ".html")) {
        replaceFirst(res.body, kAppTag, kBridgeAndAppTags);
        res.body = deviceWording(res.body);
        replaceFirst(res.body, "</head>", pages.styleBlock);
        replaceFirst(res.body, "<body>", pages.bodyBlock);
        res.set("Content-Type", "text/html; charset=utf-8");
    } else if (endsWith(name, ".js")) {
        if (name == "app.js") {
            std::string stored = "const API = \"" + std::string(pages.serviceOrigin) + "/api/app\";";
            replaceFirst(res.body, stored, kRelativeApi);
            res.body = deviceWording(res.body);
        }
        res.set("Content-Type", "application/javascript; charset=utf-8");
    }
    // "no-store" comes with every reply of the server (http::withReplyHeaders).
    return res;
}

}  // namespace

http::Response servePage(const PageSet& pages, const http::Request& req) {
    auto name = fileName(req);
    if (!name) return Router::notFound();
    auto file = pages.files.find(*name);
    if (file == pages.files.end()) return Router::notFound();
    return makePage(pages, *name, file->second);
}

http::Response serveUI(const http::Request& req) {
    // The embedded files never change while the program runs, so each is made once:
    // the rewrite cost more than the whole rest of serving the page.
    static const auto made = [] {
        std::map<std::string, http::Response, std::less<>> pages;
        for (const auto& [name, content] : embeddedPages().files)
            pages.emplace(name, makePage(embeddedPages(), name, content));
        return pages;
    }();
    auto name = fileName(req);
    if (!name) return Router::notFound();
    auto page = made.find(*name);
    if (page == made.end()) return Router::notFound();
    return page->second;
}

}  // namespace velkora
