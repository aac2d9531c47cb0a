/*
 * Builds small SVG flags out of rectangles and stroked lines and answers requests for them. The
 * helpers return markup as text, and the table joins those pieces once, on first use, into one
 * string per code. A request is cut down to its code and looked up; a hit is answered with the
 * stored elements wrapped in the opening and closing svg tags, a miss with the router's not-found
 * reply.
 */
#include "app/flags.hpp"

#include <cstdio>

#include "app/router.hpp"

namespace velkora {
namespace {

// A coordinate of exactly "0" is left out, because SVG reads a missing x or y as 0. The comparison
// is on text, so "0.0" would still be written.
std::string rect(std::string_view x, std::string_view y, std::string_view w, std::string_view h, std::string_view fill) {
    std::string s = "<rect";
    if (x != "0") s += " x=\"" + std::string(x) + "\"";
    if (y != "0") s += " y=\"" + std::string(y) + "\"";
    s += " width=\"" + std::string(w) + "\" height=\"" + std::string(h) + "\" fill=\"" + std::string(fill) + "\"/>";
    return s;
}

std::string path(std::string_view d, std::string_view stroke, std::string_view width) {
    return "<path d=\"" + std::string(d) + "\" stroke=\"" + std::string(stroke) + "\" stroke-width=\"" +
           std::string(width) + "\"/>";
}

std::string horizontal(std::string_view a, std::string_view b, std::string_view c) {
    // Bands 6.67 high starting at 0, 6.67 and 13.33 fill the height of 20 to within rounding.
    return rect("0", "0", "30", "6.67", a) + rect("0", "6.67", "30", "6.67", b) + rect("0", "13.33", "30", "6.67", c);
}

std::string vertical(std::string_view a, std::string_view b, std::string_view c) {
    return rect("0", "0", "10", "20", a) + rect("10", "0", "10", "20", b) + rect("20", "0", "10", "20", c);
}

// The six white stripes; the seven red ones are the background.
std::string usStripes() {
    std::string s;
    // Each of 13 stripes is 20/13 high, and the odd indexes are white: i = 1 gives y = 1.54, i =
    // 11 gives 16.92.
    for (int i = 1; i <= 11; i += 2) {
        char y[32];
        std::snprintf(y, sizeof y, "%.2f", i * 20.0 / 13.0);
        s += "<rect y=\"" + std::string(y) + "\" width=\"30\" height=\"1.54\" fill=\"#fff\"/>";
    }
    return s;
}

constexpr std::string_view kSvgOpen = R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 30 20">)";

}  // namespace

const std::map<std::string, std::string, std::less<>>& flagTable() {
    // Later elements paint over earlier ones, so each background comes first. std::less<> lets
    // serveFlag search with a string_view without building a string.
    static const std::map<std::string, std::string, std::less<>> table{
        {"fi", rect("0", "0", "30", "20", "#fff") + rect("8", "0", "5", "20", "#003580") + rect("0", "7.5", "30", "5", "#003580")},
        {"se", rect("0", "0", "30", "20", "#006aa7") + rect("9", "0", "3.5", "20", "#fecc00") + rect("0", "8.25", "30", "3.5", "#fecc00")},
        {"ch", rect("0", "0", "30", "20", "#d52b1e") + rect("13", "4", "4", "12", "#fff") + rect("9", "8", "12", "4", "#fff")},
        {"pl", rect("0", "0", "30", "10", "#fff") + rect("0", "10", "30", "10", "#dc143c")},
        {"gb", rect("0", "0", "30", "20", "#012169") + path("M0,0 30,20 M30,0 0,20", "#fff", "4") +
                   path("M0,0 30,20 M30,0 0,20", "#c8102e", "1.6") + path("M15,0 v20 M0,10 h30", "#fff", "6") +
                   path("M15,0 v20 M0,10 h30", "#c8102e", "3.6")},
        {"de", horizontal("#000", "#dd0000", "#ffce00")},
        {"nl", horizontal("#ae1c28", "#fff", "#21468b")},
        {"at", horizontal("#c8102e", "#fff", "#c8102e")},
        {"ru", horizontal("#fff", "#0039a6", "#d52b1e")},
        {"fr", vertical("#002395", "#fff", "#ed2939")},
        {"it", vertical("#009246", "#fff", "#ce2b37")},
        {"us", rect("0", "0", "30", "20", "#b22234") + usStripes() + rect("0", "0", "13", "10.8", "#3c3b6e")},
    };
    return table;
}

http::Response serveFlag(const http::Request& req) {
    std::string_view code = req.path();
    if (code.size() >= 7 && code.starts_with("/flags/")) code.remove_prefix(7);
    // At most one suffix goes: "/flags/de.svg" becomes "de.svg", then "de".
    if (code.size() >= 4 && code.ends_with(".svg")) code.remove_suffix(4);

    const auto& table = flagTable();
    auto flag = table.find(code);
    if (flag == table.end()) return Router::notFound();

    http::Response res;
    res.set("Content-Type", "image/svg+xml");
    res.set("Cache-Control", "max-age=86400");
    // The 6 is the length of "</svg>", so the appends need no regrowth.
    res.body.reserve(kSvgOpen.size() + flag->second.size() + 6);
    res.body.append(kSvgOpen).append(flag->second).append("</svg>");
    return res;
}

}  // namespace velkora
