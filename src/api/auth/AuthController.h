#pragma once

// Sign-in, token refresh, logout and the caller's own two-step sign-in. Every
// decision is the AuthManager's; this turns results into replies and audit
// events. Services are set once by wire() before requests are let through.

#include "web/HttpRequest.h"
#include "web/HttpResponse.h"

namespace arvane::core {
struct KordoServices;
}

namespace arvane::api {

class AuthManager;
class AuditLogger;
struct ControllerConfig;

class AuthController final {
public:
    static void wire(const core::KordoServices& services, const ControllerConfig& config);
    // The services wire() keeps; also hands the manager the secret store.
    static void setServices(AuthManager* auth, AuditLogger* audit);

    static void login(const web::HttpRequestPtr& req, web::ResponseCallback&& callback);
    static void refresh(const web::HttpRequestPtr& req, web::ResponseCallback&& callback);
    static void logout(const web::HttpRequestPtr& req, web::ResponseCallback&& callback);
    static void mfaVerify(const web::HttpRequestPtr& req, web::ResponseCallback&& callback);
    static void mfaStatus(const web::HttpRequestPtr& req, web::ResponseCallback&& callback);
    static void mfaEnroll(const web::HttpRequestPtr& req, web::ResponseCallback&& callback);
    static void mfaEnrollConfirm(const web::HttpRequestPtr& req, web::ResponseCallback&& callback);
    static void mfaDisable(const web::HttpRequestPtr& req, web::ResponseCallback&& callback);
    static void mfaRecoveryCodes(const web::HttpRequestPtr& req, web::ResponseCallback&& callback);

private:
    static AuthManager* auth_;
    static AuditLogger* audit_;
};

}  // namespace arvane::api
