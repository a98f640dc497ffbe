#pragma once

// Sign-in, token refresh, logout and the caller's own two-step sign-in. Every
// decision is the AuthManager's; this turns results into replies and audit
// events.

#include "api/Controller.h"
#include "api/RequestWorkers.h"
#include "web/HttpRequest.h"
#include "web/HttpResponse.h"

namespace arvane::security::auth {
class AuthManager;
}

namespace arvane::security {
class AuditLogger;
}

namespace arvane::api {

class AuthController final : public Controller {
public:
    struct Deps {
        security::auth::AuthManager& auth;
        security::AuditLogger& audit;
        // Where the two-step routes that rewrite the users file run; none:
        // a worker of its own.
        IRequestWorkers* workers = nullptr;
    };

    explicit AuthController(Deps deps)
        : auth_(&deps.auth), audit_(&deps.audit), saveWorkers_(deps.workers, 16, "AuthController") {}

    void bind(ControllerHandlers& handlers) override;

    void login(const web::HttpRequestPtr& req, web::ResponseCallback&& callback);
    void refresh(const web::HttpRequestPtr& req, web::ResponseCallback&& callback);
    void logout(const web::HttpRequestPtr& req, web::ResponseCallback&& callback);
    void mfaVerify(const web::HttpRequestPtr& req, web::ResponseCallback&& callback);
    void mfaStatus(const web::HttpRequestPtr& req, web::ResponseCallback&& callback);
    void mfaEnroll(const web::HttpRequestPtr& req, web::ResponseCallback&& callback);
    void mfaEnrollConfirm(const web::HttpRequestPtr& req, web::ResponseCallback&& callback);
    void mfaDisable(const web::HttpRequestPtr& req, web::ResponseCallback&& callback);
    void mfaRecoveryCodes(const web::HttpRequestPtr& req, web::ResponseCallback&& callback);

private:
    security::auth::AuthManager* const auth_;
    security::AuditLogger* const audit_;
    SaveWorkers saveWorkers_;  // last: it stops first
};

// The routes of AuthController (AuthRoutes.cpp), declared with its provider by whoever owns its objects.
extern const ControllerRow kAuthControllerRow;

}  // namespace arvane::api
