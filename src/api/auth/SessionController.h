#pragma once

// Administrators list the connected client sessions and end one of them.

#include <string>

#include "web/HttpRequest.h"
#include "web/HttpResponse.h"

namespace arvane::core {
struct KordoServices;
}

namespace arvane::api {

class AuthManager;
class IClientSessions;
struct ControllerConfig;

class SessionController final {
public:
    // Keeps the manager; the session registry comes from setServices until the
    // WebSocket server offers IClientSessions through the services record.
    static void wire(const core::KordoServices& services, const ControllerConfig& config);
    static void setServices(AuthManager* auth, IClientSessions* sessions);

    static void listSessions(const web::HttpRequestPtr& req, web::ResponseCallback&& callback);
    static void terminateSession(const web::HttpRequestPtr& req, web::ResponseCallback&& callback, std::string id);

private:
    static AuthManager* auth_;
    static IClientSessions* sessions_;
};

}  // namespace arvane::api
