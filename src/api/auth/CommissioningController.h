#pragma once

// The first-administrator commissioning endpoints.

#include "api/Controller.h"
#include "api/RequestWorkers.h"
#include "security/auth/Commissioning.h"
#include "web/HttpRequest.h"
#include "web/HttpResponse.h"

namespace arvane::security::auth {
class AuthManager;
}

namespace arvane::security {
class AuditLogger;
}

namespace arvane::security::auth {
class CommissioningState;
}

namespace arvane::api {

bool hasForwardingHeader(const web::HttpRequest& req);

class CommissioningController final : public Controller {
public:
    struct Deps {
        security::auth::AuthManager& auth;
        security::AuditLogger& audit;
        // The first-run token, and the failed tries counted against it.
        security::auth::CommissioningState& commissioning;
        // Where creating the first account runs; null: one thread of its own.
        IRequestWorkers* workers = nullptr;
    };

    explicit CommissioningController(Deps deps)
        : auth_(&deps.auth),
          audit_(&deps.audit),
          commissioning_(deps.commissioning),
          saveWorkers_(deps.workers, 4, "CommissioningController") {}

    void bind(ControllerHandlers& handlers) override;

    void getState(const web::HttpRequestPtr& req, web::ResponseCallback&& callback);
    void createFirstAdmin(const web::HttpRequestPtr& req, web::ResponseCallback&& callback);

private:
    security::auth::AuthManager* const auth_;
    security::AuditLogger* const audit_;
    security::auth::CommissioningState& commissioning_;
    SaveWorkers saveWorkers_;  // last: it stops first
};

// The routes of CommissioningController (AuthRoutes.cpp), declared with its provider by whoever owns its objects.
extern const ControllerRow kCommissioningControllerRow;

}  // namespace arvane::api
