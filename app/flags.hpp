#pragma once
// Country flags as small SVG images: the window's fonts cannot draw flag emoji,
// so the page swaps each supported flag pair for one of these.
#include <map>
#include <string>
#include <string_view>

#include "app/http.hpp"

namespace velkora {

// Lower-case country code → the SVG elements of its flag on a 30×20 grid.
const std::map<std::string, std::string, std::less<>>& flagTable();

// The reply for one request under "/flags/": "/flags/de.svg" or "/flags/de".
http::Response serveFlag(const http::Request& req);

}  // namespace velkora
