#pragma once
// The local server's route table, built once at start-up.
#include <memory>

#include "app/router.hpp"

namespace velkora {

std::shared_ptr<Router> buildRoutes();

}  // namespace velkora
