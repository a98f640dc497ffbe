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

namespace arvane::api {

bool hasForwardingHeader(const web::HttpRequest& req);

class CommissioningController final : public Controller {
public:
    // `commissioning` null: this controller keeps a state of its own, which
    // holds no token, so only this machine can commission.
    CommissioningController(security::auth::AuthManager* auth, security::AuditLogger* audit, security::auth::CommissioningState* commissioning)
        : auth_(auth), audit_(audit), commissioning_(commissioning != nullptr ? *commissioning : own_) {}

    void bind(ControllerHandlers& handlers) override;

    void getState(const web::HttpRequestPtr& req, web::ResponseCallback&& callback);
    void createFirstAdmin(const web::HttpRequestPtr& req, web::ResponseCallback&& callback);

private:
    security::auth::AuthManager* const auth_;
    security::AuditLogger* const audit_;
    security::auth::CommissioningState own_;
    security::auth::CommissioningState& commissioning_;
};

// Makes the controller of its route row (AuthRoutes.cpp).
std::unique_ptr<Controller> makeCommissioningController(const KordoServices& services, const ControllerConfig& config);

}  // namespace arvane::api
