#pragma once

// The signed tag write over REST: the caller types their password again (and
// a witness theirs), and the reply carries the chain record of the signing.

#include <memory>

#include "api/Controller.h"
#include "services/IdempotencyStore.h"
#include "web/HttpRequest.h"
#include "web/HttpResponse.h"

namespace arvane::signatures {
class ESignatureService;
}

namespace arvane::security::auth {
class AuthManager;
}

namespace arvane::security {
class AuditLogger;
}

namespace arvane::api {

namespace system_endpoints {
class BoundedWorkers;
}

class ESignatureController final : public Controller {
public:
    explicit ESignatureController(const KordoServices& services);
    // Waits for signings in progress and drops queued ones. The web server
    // lets its controllers go when it stops, before the service goes.
    ~ESignatureController() override;

    void bind(ControllerHandlers& handlers) override;

    void signAndExecute(const web::HttpRequestPtr& req, web::ResponseCallback&& callback);

private:
    security::auth::AuthManager* const auth_;
    security::AuditLogger* const audit_;
    signatures::ESignatureService* const service_;
    // Replies of keyed signings (their keys never meet a plain write's);
    // outlives the workers, whose dropped jobs let their keys go.
    services::IdempotencyStore idempotency_;
    // Password hashing and the signed write must not hold an event loop.
    const std::unique_ptr<system_endpoints::BoundedWorkers> workers_;
};

std::unique_ptr<Controller> makeESignatureController(const KordoServices& services,
                                                     const ControllerConfig& config);

}  // namespace arvane::api
