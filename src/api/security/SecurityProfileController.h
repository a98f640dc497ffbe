#pragma once
// The security page's REST face under /api/config/: the checklist with its
// profile label, the one-step Hardened profile, and single switches for HTTPS
// only, anonymous access, the audit-chain check (with an on-demand
// verification), report-delivery limits and the two-step sign-in policy.
// Every change is one edit through the configuration service, switched live
// where it has a running counterpart, and audited.

#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "api/Controller.h"
#include "security/auth/TokenClaims.h"

namespace arvane::core {
class ConfigService;
}

namespace arvane::security {
class AuditLogger;
}

namespace arvane::security::auth {
class AuthManager;
}

namespace arvane::services {
class TagAccessPolicy;
}

namespace arvane::settings {
class HttpsListenerState;
class SecurityLiveState;
}  // namespace arvane::settings

namespace arvane::api {

class IRequestWorkers;

namespace system_endpoints {
class BoundedWorkers;
}

class SecurityProfileController final : public Controller {
public:
    struct Deps {
        // The one writer of the project document.
        core::ConfigService& configService;
        security::auth::AuthManager& authManager;
        security::AuditLogger& auditLogger;
        // The running security side.
        settings::SecurityLiveState& securityLiveState;
        // The web server's HTTPS-only switch and bound HTTPS port.
        settings::HttpsListenerState& httpsListener;
        // Rebuilt when anonymous access is switched.
        services::TagAccessPolicy& tagAccessPolicy;
        // Where the saves run; none: the controller's own thread.
        IRequestWorkers* workers = nullptr;
    };

    explicit SecurityProfileController(Deps deps);
    // Waits for chain verifications in progress and drops queued ones.
    ~SecurityProfileController() override;

    void bind(ControllerHandlers& handlers) override;

    void getProfile(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void applyProfile(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void getHttpsOnly(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void putHttpsOnly(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void getAnonymousAccess(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void putAnonymousAccess(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void getAuditChain(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void putAuditChain(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void verifyAuditChain(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void getReportLimits(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void putReportLimits(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void getMfaPolicy(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void putMfaPolicy(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);

private:
    // An OPTIONS request is answered 200 here; true when it was.
    bool answeredPreflight(const web::HttpRequestPtr& req, web::ResponseCallback& cb) const;
    void audit(const security::auth::TokenClaims& caller, const std::string& action, const std::string& target,
               const std::string& result, const std::string& ip) const;
    // A GET whose reply is built from the current document.
    void readRoute(const web::HttpRequestPtr& req, web::ResponseCallback& cb, const char* path,
                   const std::function<nlohmann::json(const nlohmann::json&)>& build) const;

    const Deps services_;
    core::ConfigService* config_;  // the gateway's; never null
    // The gateway's running security side.
    settings::SecurityLiveState* const live_;
    // Chain walks read the whole chain: never on an event loop, a few at a time.
    const std::unique_ptr<system_endpoints::BoundedWorkers> verifyWorkers_;
    // Saves write the project file and restart what they touch: never on a web thread.
    const std::unique_ptr<system_endpoints::BoundedWorkers> ownSaveWorkers_;
    IRequestWorkers* const saveWorkers_;
};

// The routes of SecurityProfileController (SecurityRoutes.cpp), declared with its provider by whoever owns its objects.
extern const ControllerRow kSecurityProfileControllerRow;

}  // namespace arvane::api
