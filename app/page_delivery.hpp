#pragma once
// The interface pages, served from the program's embedded copies and adapted on
// the way out for this desktop: the bridge script ahead of the page's script,
// device wording instead of phone wording, the window chrome blocks, and the
// page's API address turned into the local relay's.
#include <map>
#include <string>
#include <string_view>

#include "app/http.hpp"

namespace velkora {

// One set of page files and the texts the rewrites insert; serveUI uses the
// embedded set, tests pass their own.
struct PageSet {
    std::map<std::string, std::string_view, std::less<>> files;  // name under ui/ → bytes
    std::string_view styleBlock;     // replaces "</head>"; ends with "</style></head>"
    std::string_view bodyBlock;      // replaces "<body>"; begins with "<body>"
    std::string_view serviceOrigin;  // as written in app.js's API constant
};

// The embedded pages and chrome blocks with this build's service origin.
const PageSet& embeddedPages();

// Every phone wording replaced by its device wording, left to right in one pass.
std::string deviceWording(std::string_view text);

// The reply for one request to the "/" route.
http::Response servePage(const PageSet& pages, const http::Request& req);
http::Response serveUI(const http::Request& req);

}  // namespace velkora
