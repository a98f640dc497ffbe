#pragma once

// Single sign-on through an OpenID Connect provider: status for the login
// page, the redirect to the provider, its callback, the one-time hand-off
// code's redemption, and ending every federated session.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "api/Controller.h"
#include "security/oidc/OidcTypes.h"
#include "web/HttpRequest.h"
#include "web/HttpResponse.h"

namespace arvane::security::oidc {
class OidcService;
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

class OidcController final : public Controller {
public:
    struct Deps {
        // The relying party; none: the sign-in routes answer 503.
        security::oidc::OidcService* oidc = nullptr;
        security::auth::AuthManager& auth;
        security::AuditLogger& audit;
    };

    explicit OidcController(Deps deps);
    // Waits for sign-in steps in progress and drops queued ones. The web
    // server lets its controllers go when it stops, before the service goes.
    ~OidcController() override;

    void bind(ControllerHandlers& handlers) override;

    void status(const web::HttpRequestPtr& req, web::ResponseCallback&& callback);
    void login(const web::HttpRequestPtr& req, web::ResponseCallback&& callback);
    void callback(const web::HttpRequestPtr& req, web::ResponseCallback&& callback);
    void redeem(const web::HttpRequestPtr& req, web::ResponseCallback&& callback);
    void revokeAll(const web::HttpRequestPtr& req, web::ResponseCallback&& callback);

    static std::string redirectErrorCode(security::oidc::OidcErrorKind kind);
    static std::string trimOneTrailingSlash(std::string text);
    static std::string codePrefix(const std::string& code);
    static std::string retryAfterText(const security::auth::AuthManager* auth);

    struct RedeemFailureEntry {
        std::int32_t failures = 0;
        std::chrono::steady_clock::time_point windowStart;
        std::chrono::steady_clock::time_point lastSeen;
    };

private:
    void audit(const std::string& user, const std::string& role, const char* action, const std::string& target,
               const char* result, const std::string& address) const;
    bool isThrottled(const char* route, const std::string& address) const;
    // Runs `work` on the workers; a full queue answers 503 at once.
    void offLoop(web::ResponseCallback&& callback, std::function<web::HttpResponsePtr()> work);

    security::oidc::OidcService* const service_;
    security::auth::AuthManager* const auth_;
    security::AuditLogger* const audit_;
    // Failed redemptions per address, to slow down guessing of hand-off codes.
    std::mutex redeemMutex_;
    std::map<std::string, RedeemFailureEntry> redeemFailures_;
    // Exchanges with the provider must not hold an event loop.
    const std::unique_ptr<system_endpoints::BoundedWorkers> workers_;
};

// The routes of OidcController (SsoRoutes.cpp), declared with its provider by whoever owns its objects.
extern const ControllerRow kOidcControllerRow;

}  // namespace arvane::api
