#pragma once
// Administration of the MCP server for people holding AiAdmin: the switch
// and the browser origins, the API keys (create, show the secret once,
// enable, disable, revoke) and the tools a key can be limited to. Every
// change applies to the next MCP request; nothing waits for a restart.

#include "api/Controller.h"
#include "api/RequestWorkers.h"
#include "web/HttpTypes.h"

namespace arvane::mcp {
class McpService;
}

namespace arvane::security::auth {
class AuthManager;
}

namespace arvane::api {

class VyraAdminController final : public Controller {
public:
    struct Deps {
        // The MCP keys, settings and sessions; none without the AI service.
        mcp::McpService* mcp = nullptr;
        security::auth::AuthManager& auth;
        // Keys may come over plain HTTP (TLS ends at a proxy); the settings show it.
        bool tlsDisable = false;
        // Where saves run; none: the controller's own thread.
        IRequestWorkers* workers = nullptr;
    };

    explicit VyraAdminController(Deps deps);
    void bind(ControllerHandlers& handlers) override;

    void getSettings(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void putSettings(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void listKeys(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void createKey(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void patchKey(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, const std::string& id);
    void revokeKey(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, const std::string& id);
    void listTools(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);

private:
    mcp::McpService* const mcp_;
    security::auth::AuthManager* const auth_;
    const bool tlsDisable_;
    // Saves write the project file or a settings file: never on a web thread.
    SaveWorkers saves_;
};

// The routes of VyraAdminController (McpRoutes.cpp), declared with its provider by whoever owns its objects.
extern const ControllerRow kVyraAdminControllerRow;

}  // namespace arvane::api
