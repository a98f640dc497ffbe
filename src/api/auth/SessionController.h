#pragma once

// Administrators list the connected client sessions and end one of them.

#include <string>

#include "web/HttpRequest.h"
#include "web/HttpResponse.h"

#include "api/Controller.h"

namespace arvane::api {

class IClientSessions;

class SessionController final : public Controller {
public:
    struct Deps {
        // The WebSocket server's client sessions; none (no WebSocket server):
        // both endpoints answer 503.
        IClientSessions* sessions = nullptr;
    };

    explicit SessionController(Deps deps) : sessions_(deps.sessions) {}

    void bind(ControllerHandlers& handlers) override;

    void listSessions(const web::HttpRequestPtr& req, web::ResponseCallback&& callback);
    void terminateSession(const web::HttpRequestPtr& req, web::ResponseCallback&& callback, std::string id);

private:
    IClientSessions* const sessions_;
};

// The routes of SessionController (AuthRoutes.cpp), declared with its provider by whoever owns its objects.
extern const ControllerRow kSessionControllerRow;

}  // namespace arvane::api
