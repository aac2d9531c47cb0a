#pragma once
// The local server's route table, built once at start-up.
#include <memory>
#include <string>

#include "app/router.hpp"

namespace velkora {

// The bridge and the relay answer only callers that carry `key` (see access_key.hpp).
std::shared_ptr<Router> buildRoutes(const std::string& key);

}  // namespace velkora
