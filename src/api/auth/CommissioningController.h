#pragma once

// The first-administrator commissioning endpoints.

#include "api/Controller.h"
#include "security/auth/Commissioning.h"
#include "web/HttpRequest.h"
#include "web/HttpResponse.h"

namespace arvane::api {

class AuthManager;
class AuditLogger;

bool hasForwardingHeader(const web::HttpRequest& req);

class CommissioningController final : public Controller {
public:
    CommissioningController(AuthManager* auth, AuditLogger* audit) : auth_(auth), audit_(audit) {}

    void bind(ControllerHandlers& handlers) override;

    void getState(const web::HttpRequestPtr& req, web::ResponseCallback&& callback);
    void createFirstAdmin(const web::HttpRequestPtr& req, web::ResponseCallback&& callback);

private:
    AuthManager* const auth_;
    AuditLogger* const audit_;
};

}  // namespace arvane::api
