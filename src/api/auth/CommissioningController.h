#pragma once

// The first-administrator commissioning endpoints.

#include "api/Controller.h"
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
    };

    explicit CommissioningController(Deps deps)
        : auth_(&deps.auth), audit_(&deps.audit), commissioning_(deps.commissioning) {}

    void bind(ControllerHandlers& handlers) override;

    void getState(const web::HttpRequestPtr& req, web::ResponseCallback&& callback);
    void createFirstAdmin(const web::HttpRequestPtr& req, web::ResponseCallback&& callback);

private:
    security::auth::AuthManager* const auth_;
    security::AuditLogger* const audit_;
    security::auth::CommissioningState& commissioning_;
};

// The routes of CommissioningController (AuthRoutes.cpp), declared with its provider by whoever owns its objects.
extern const ControllerRow kCommissioningControllerRow;

}  // namespace arvane::api
