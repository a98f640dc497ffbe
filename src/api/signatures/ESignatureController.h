#pragma once

// The signed tag write over REST: the caller types their password again (and
// a witness theirs), and the reply carries the chain record of the signing.

#include <memory>

#include "api/Controller.h"
#include "web/HttpRequest.h"
#include "web/HttpResponse.h"

namespace arvane::signatures {
class ESignatureService;
}

namespace arvane::services {
class IdempotencyStore;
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
    struct Deps {
        security::AuditLogger& audit;
        // None: the signatures feature is not running; signing answers 503.
        signatures::ESignatureService* signatures = nullptr;
        // Where keyed signings replay from; the tag service's own store.
        services::IdempotencyStore& idempotency;
    };

    explicit ESignatureController(Deps deps);
    // Waits for signings in progress and drops queued ones. The web server
    // lets its controllers go when it stops, before the service goes.
    ~ESignatureController() override;

    void bind(ControllerHandlers& handlers) override;
    web::HttpResponsePtr callerRefusal(std::string_view handler, const std::vector<std::string>& args,
                                       const web::HttpRequest& request, const VerifiedRequestCaller& caller,
                                       web::HttpResponsePtr refusal) override;

    void signAndExecute(const web::HttpRequestPtr& req, web::ResponseCallback&& callback);

private:
    security::AuditLogger* const audit_;
    signatures::ESignatureService* const service_;
    // The gateway's one store of keyed replies; it outlives the workers,
    // whose dropped jobs let their keys go. Null: keyed signings are refused.
    services::IdempotencyStore* const idempotency_;
    // Password hashing and the signed write must not hold an event loop.
    const std::unique_ptr<system_endpoints::BoundedWorkers> workers_;
};

// The routes of ESignatureController (SignatureRoutes.cpp), declared with its provider by whoever owns its objects.
extern const ControllerRow kESignatureControllerRow;

}  // namespace arvane::api
