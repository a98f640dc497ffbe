#pragma once

// Administrators list the connected client sessions and end one of them.

#include <string>

#include "web/HttpRequest.h"
#include "web/HttpResponse.h"

#include "api/Controller.h"

namespace arvane::security::auth {
class AuthManager;
}

namespace arvane::api {

class IClientSessions;

class SessionController final : public Controller {
public:
    // Without a session registry (no WebSocket server) both endpoints answer 503.
    SessionController(security::auth::AuthManager* auth, IClientSessions* sessions) : auth_(auth), sessions_(sessions) {}

    void bind(ControllerHandlers& handlers) override;

    void listSessions(const web::HttpRequestPtr& req, web::ResponseCallback&& callback);
    void terminateSession(const web::HttpRequestPtr& req, web::ResponseCallback&& callback, std::string id);

private:
    security::auth::AuthManager* const auth_;
    IClientSessions* const sessions_;
};

// Makes the controller of its route row (AuthRoutes.cpp).
std::unique_ptr<Controller> makeSessionController(const KordoServices& services, const ControllerConfig& config);

}  // namespace arvane::api
