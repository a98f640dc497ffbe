#pragma once

// The first-administrator commissioning endpoints.

#include "security/auth/Commissioning.h"
#include "web/HttpRequest.h"
#include "web/HttpResponse.h"

namespace arvane::core {
struct KordoServices;
}

namespace arvane::api {

class AuthManager;
class AuditLogger;
struct ControllerConfig;

bool hasForwardingHeader(const web::HttpRequest& req);

class CommissioningController final {
public:
    static void wire(const core::KordoServices& services, const ControllerConfig& config);
    static void setServices(AuthManager* auth, AuditLogger* audit);

    static void getState(const web::HttpRequestPtr& req, web::ResponseCallback&& callback);
    static void createFirstAdmin(const web::HttpRequestPtr& req, web::ResponseCallback&& callback);

private:
    static AuthManager* auth_;
    static AuditLogger* audit_;
};

}  // namespace arvane::api
