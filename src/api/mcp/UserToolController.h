#pragma once
// The user tool routes: list, read, store, delete and test the AI tools that
// the projects define in Python. Every route needs DesignerAccess; storing or
// deleting a propose tool also needs AiAdmin. A test runs the tool once as
// the signed-in user, through the tool registry like any other call.

#include <memory>

#include "api/Controller.h"
#include "web/HttpTypes.h"

namespace arvane::mcp {
class McpService;
}

namespace arvane::security::auth {
class AuthManager;
}

namespace arvane::core {
class ConfigService;
}

namespace arvane::scripting {
class ScriptEngine;
}

namespace arvane::api::system_endpoints {
class BoundedWorkers;
}

namespace arvane::api {

class IRequestWorkers;

// Storing and deleting a tool rewrites the project file, so those two run on
// the controller's own thread, never on a web thread.
class UserToolController final : public Controller {
public:
    // Connects the user tool service to the project document and the script
    // engine, loads the tools at once and starts its worker.
    struct Deps {
        // The user tools live here; none without the AI service.
        mcp::McpService* mcp = nullptr;
        security::auth::AuthManager& auth;
        // The one writer of the project document.
        core::ConfigService& config;
        // Runs the user tools' scripts.
        scripting::ScriptEngine* scripts = nullptr;
        // Where stores and deletes run; none: the controller's own thread.
        IRequestWorkers* workers = nullptr;
    };

    explicit UserToolController(Deps deps);
    ~UserToolController() override;
    void bind(ControllerHandlers& handlers) override;

    void list(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void getOne(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, const std::string& name);
    void putOne(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, const std::string& name);
    void delOne(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, const std::string& name);
    void test(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, const std::string& name);

private:
    mcp::McpService* const mcp_;
    security::auth::AuthManager* const auth_;
    const std::unique_ptr<system_endpoints::BoundedWorkers> ownWorkers_;
    IRequestWorkers* const workers_;
};

// The routes of UserToolController (McpRoutes.cpp), declared with its provider by whoever owns its objects.
extern const ControllerRow kUserToolControllerRow;

}  // namespace arvane::api
