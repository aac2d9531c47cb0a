/*
 * Ties each path prefix to its handler and puts the key check in front of the bridge and the
 * relay. The relay streams through an Exchange, while the other routes return a whole Response.
 * Handlers keep their own copies of the key, since they run on connection threads after
 * buildRoutes has returned.
 */
#include "app/routes.hpp"

#include "app/access_key.hpp"
#include "app/bridge.hpp"
#include "app/flags.hpp"
#include "platform/log.hpp"
#include "app/page_delivery.hpp"
#include "app/relay.hpp"
#include "velkora/build_settings.hpp"

namespace velkora {

namespace {

void refuse(http::Exchange& ex) {
    auto r = forbidden();
    // The announced length must match the body exactly, or the exchange fails and the connection
    // closes.
    if (ex.writeHead(r.status, r.headers, r.body.size())) ex.writeBody(r.body);
    ex.finish();
}

}  // namespace

std::shared_ptr<Router> buildRoutes(const std::string& key) {
    auto router = std::make_shared<Router>();

    // "/api/app/": the relay to the service.
    StreamHandler relay;
    if (auto made = makeRelay(settings::serviceOrigin)) {
        relay = std::move(*made);
    } else {
        // A build with an unusable origin: every service call fails the way an
        // unreachable service does, and says why.
        relay = [why = made.error()](http::Exchange& ex) {
            log("http: proxy error:", why);
            relay::writeUnreachable(ex);
        };
    }
    router->handleStream("/api/app/", [key, relay = std::move(relay)](http::Exchange& ex) {
        // AdmitWithProof is refused here too: a streamed reply has no step that adds the proof.
        if (checkKey(ex.request(), key) != KeyCheck::Admit) return refuse(ex);
        relay(ex);
    });

    // "/bridge/": the page's native functions.
    router->handle("/bridge/", [key](const http::Request& request) {
        switch (checkKey(request, key)) {
            case KeyCheck::Admit: return bridge(request);
            case KeyCheck::AdmitWithProof: {
                auto reply = bridge(request);
                // Dereferencing the nonce header relies on checkKey giving AdmitWithProof only
                // when that header is present. If no proof can be made, the reply goes out without
                // one.
                if (auto proof = proofFor(key, *request.header(kNonceHeader))) reply.set(kProofHeader, *proof);
                return reply;
            }
            case KeyCheck::Refuse: break;
        }
        return forbidden();
    });

    router->handle("/flags/", serveFlag);
    router->handle("/", [key](const http::Request& request) { return guardedPage(request, key, serveUI); });

    return router;
}

}  // namespace velkora
