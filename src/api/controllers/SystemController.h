#pragma once

#include <functional>

#include "api/Controller.h"
#include "api/ControllerConfig.h"
#include "api/system/SystemEndpoints.h"
#include "web/HttpTypes.h"

namespace arvane::security::auth {
class AuthManager;
}

namespace arvane::api {

class StartupGate;
class StatusBoard;

// Health, readiness, the status summary, and the system routes beyond them
// (shutdown, logs, the audit trail and the chain check).
class SystemController final : public Controller {
public:
    struct Deps {
        // The web server's own: what it serves while the gateway starts, and the
        // latest status sample.
        const StartupGate& gate;
        const StatusBoard& statusBoard;
        // Ready only once the tag services are there; false before activation.
        bool tagsServed = false;
        // Whether the status summary is shown in full, and whether the gateway is
        // commissioned; null before activation (nobody is signed in, and
        // commissioning is not open).
        const security::auth::AuthManager* auth = nullptr;
        // The shutdown, logs, audit and chain routes.
        system_endpoints::SystemEndpoints::Deps endpoints;
    };

    explicit SystemController(Deps deps);

    void bind(ControllerHandlers& handlers) override;

    void getHealth(const web::HttpRequestPtr& req, web::ResponseCallback&& callback);
    void getHealthReady(const web::HttpRequestPtr& req, web::ResponseCallback&& callback);
    void getStatus(const web::HttpRequestPtr& req, web::ResponseCallback&& callback);

    system_endpoints::SystemEndpoints& endpoints() { return endpoints_; }

private:
    // Null: nobody is signed in, and commissioning is not open.
    const security::auth::AuthManager* const auth_;
    const bool tagManagerWired_;
    const StatusBoard* const statusBoard_;
    const StartupGate* const gate_;
    system_endpoints::SystemEndpoints endpoints_;
};

// The routes of SystemController (SystemRoutes.cpp), declared with its provider by whoever owns its objects.
extern const ControllerRow kSystemControllerRow;

}  // namespace arvane::api
