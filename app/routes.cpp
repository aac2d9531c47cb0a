#include "app/routes.hpp"

#include "app/bridge.hpp"
#include "app/flags.hpp"
#include "platform/log.hpp"
#include "app/page_delivery.hpp"
#include "app/relay.hpp"
#include "velkora/build_settings.hpp"

namespace velkora {

std::shared_ptr<Router> buildRoutes() {
    auto router = std::make_shared<Router>();

    // "/api/app/": the relay to the service.
    if (auto relay = makeRelay(settings::serviceOrigin)) {
        router->handleStream("/api/app/", *relay);
    } else {
        // A build with an unusable origin: every service call fails the way an
        // unreachable service does, and says why.
        router->handleStream("/api/app/", [why = relay.error()](http::Exchange& ex) {
            log("http: proxy error:", why);
            ex.writeHead(502, {}, 0);
            ex.finish();
        });
    }

    // "/bridge/": the page's native functions.
    router->handle("/bridge/", [](const http::Request& request) { return bridge(request); });

    router->handle("/flags/", serveFlag);
    router->handle("/", serveUI);

    return router;
}

}  // namespace velkora
