#pragma once
// Requests as the local server hands them to a route, for tests of the routes alone.
#include <string>

#include "app/http.hpp"

namespace velkora::fixtures {

inline http::Request get(std::string target) {
    http::Request r;
    r.method = "GET";
    r.target = std::move(target);
    return r;
}

}  // namespace velkora::fixtures
