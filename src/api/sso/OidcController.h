#pragma once

// Single sign-on through an OpenID Connect provider: status for the login
// page, the redirect to the provider, its callback, the one-time hand-off
// code's redemption, and ending every federated session.

#include <string>

#include "api/Controller.h"
#include "security/oidc/OidcTypes.h"
#include "web/HttpRequest.h"
#include "web/HttpResponse.h"

namespace arvane::api {

class OidcService;
class AuthManager;
class AuditLogger;

class OidcController final {
public:
    static void configure(OidcService* service, AuthManager* auth, AuditLogger* audit);
    // Waits for sign-in steps in progress; later ones answer 503.
    static void stop();

    static void status(const web::HttpRequestPtr& req, web::ResponseCallback&& callback);
    static void login(const web::HttpRequestPtr& req, web::ResponseCallback&& callback);
    static void callback(const web::HttpRequestPtr& req, web::ResponseCallback&& callback);
    static void redeem(const web::HttpRequestPtr& req, web::ResponseCallback&& callback);
    static void revokeAll(const web::HttpRequestPtr& req, web::ResponseCallback&& callback);

    static std::string redirectErrorCode(OidcErrorKind kind);
    static std::string trimOneTrailingSlash(std::string text);
    static std::string codePrefix(const std::string& code);
    static std::string retryAfterText(const AuthManager* auth);
};

std::unique_ptr<Controller> makeOidcController(const core::KordoServices& services, const ControllerConfig& config);

}  // namespace arvane::api
