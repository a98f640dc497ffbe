#pragma once

// The signed tag write over REST: the caller types their password again (and
// a witness theirs), and the reply carries the chain record of the signing.

#include "api/Controller.h"
#include "web/HttpRequest.h"
#include "web/HttpResponse.h"

namespace arvane::api {

class ESignatureController final {
public:
    static void wire(const core::KordoServices& services, const ControllerConfig& config);
    // Waits for signings in progress and drops queued ones; later requests
    // answer 503. The bootstrap calls it before the service goes.
    static void stop();

    static void signAndExecute(const web::HttpRequestPtr& req, web::ResponseCallback&& callback);
};

std::unique_ptr<Controller> makeESignatureController(const core::KordoServices& services,
                                                     const ControllerConfig& config);

}  // namespace arvane::api
