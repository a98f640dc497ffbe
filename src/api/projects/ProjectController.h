#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/Controller.h"
#include "settings/ProjectRules.h"
#include "web/HttpTypes.h"

namespace arvane::ai {
class AiService;
}

namespace arvane::core {
class ConfigService;
}

namespace arvane::scripting {
class ScriptEngine;
}

namespace arvane::security {
class AuditLogger;
}

namespace arvane::security::auth {
class AuthManager;
}

namespace arvane::api::system_endpoints {
class BoundedWorkers;
}

namespace arvane::api {

class ProjectDocument;
class ProjectReplyCache;
class IClientNotices;
class AnonymousRunLimiter;

// The HMI projects of the gateway document: list, read, save and delete, each
// project's scripts and stylesheet, and the script runs its screens ask for.
// Reads take the configuration service's shared snapshot, so a browser
// loading a project never waits behind a save; every change runs on the
// controller's own thread (never a web thread) through the service's one
// writer and is answered once it is on disk; a run is handed to the scripting
// engine and answered from its worker.
class ProjectController final : public Controller {
public:
    // Stylesheets are CSS a browser loads with every screen.
    static constexpr std::size_t kMaxStylesheetBytes = 262144;

    struct Deps {
        security::auth::AuthManager& auth;
        security::AuditLogger& audit;
        // Reload notices to every open browser; none: skipped.
        IClientNotices* notices = nullptr;
        // Runs the screens' scripts; none: a run answers 503.
        scripting::ScriptEngine* scripts = nullptr;
        // The one writer of the project document.
        core::ConfigService& config;
        // Checks the agents a save brings; none: every agent change is refused.
        ai::AiService* ai = nullptr;
        // The project file.
        std::string configPath;
    };

    explicit ProjectController(Deps deps);
    ~ProjectController() override;

    void bind(ControllerHandlers& handlers) override;

    void getProjects(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void getProject(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::string name);
    void saveProject(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::string name);
    void deleteProject(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::string name);
    void getProjectStylesheet(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::string name);
    void putProjectStylesheet(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::string name);

    void listProjectScripts(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::string project);
    void upsertProjectScript(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::string project);
    void getProjectScript(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::string project,
                          std::string script);
    void updateProjectScript(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::string project,
                             std::string script);
    void deleteProjectScript(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::string project,
                             std::string script);

    // Script runs a screen asks for: a function of a project script by name
    // (anonymous sessions too, where the settings allow), and one inline
    // action of a component.
    void runNamedScript(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::string runName);
    void runComponentEventScript(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::string project,
                                 std::string screen, std::string component, std::string event, std::string index);
    void runComponentMessageHandlerScript(const web::HttpRequestPtr& req, web::ResponseCallback&& cb,
                                          std::string project, std::string screen, std::string component,
                                          std::string handlerIndex, std::string actionIndex);
    web::HttpResponsePtr anonymousBodyRefusal(std::string_view handler, const std::vector<std::string>& args) override;

    // Where new or changed agents are checked; none while no agent service runs.
    void setAgentValidator(settings::AgentValidator validator);

private:
    // Finds the action to run in a component; null with the reason set.
    using ActionFinder = std::function<const nlohmann::json*(const nlohmann::json& component, std::string& error)>;
    // After the caller check of the route.
    void runComponentActionScript(const web::HttpRequestPtr& req, web::ResponseCallback&& cb,
                                  const security::auth::TokenClaims& caller, const std::string& project,
                                  const std::string& screen, const std::string& component, const std::string& label,
                                  const ActionFinder& findAction);

    struct Flags;
    Flags flagsOf(bool signedIn, const security::auth::TokenClaims& caller) const;
    // Tells the browsers; the text of what failed, empty when all went well.
    std::string onProjectsChanged(const std::string& project) const;
    // Replaces, appends or removes one script of a project under the document's
    // writer and audits it; `replacement` null removes.
    void writeProjectScript(const web::HttpRequestPtr& req, web::ResponseCallback&& cb,
                            const security::auth::TokenClaims& caller, const std::string& project,
                            const std::string& script, const nlohmann::json* replacement, bool mayCreate,
                            const std::string& method);
    void audit(const security::auth::TokenClaims& caller, const std::string& action, const std::string& target,
               const std::string& result, const web::HttpRequestPtr& req) const;
    // Runs a change on the controller's own thread, never on a web thread;
    // the reply goes through `cb` once the change is on disk.
    void offLoop(web::ResponseCallback&& cb, std::function<web::HttpResponsePtr()> work);
    // The changes themselves, run by offLoop.
    web::HttpResponsePtr storeProject(const web::HttpRequestPtr& req, const security::auth::TokenClaims& caller,
                                      const Flags& flags, const std::string& name, nlohmann::json& body,
                                      const nlohmann::json& warnings);
    web::HttpResponsePtr removeProject(const web::HttpRequestPtr& req, const security::auth::TokenClaims& caller,
                                       const std::string& name);
    web::HttpResponsePtr storeStylesheet(const web::HttpRequestPtr& req, const security::auth::TokenClaims& caller,
                                         const std::string& name, const std::string& css);
    web::HttpResponsePtr storeProjectScript(const web::HttpRequestPtr& req, const security::auth::TokenClaims& caller,
                                            const std::string& project, const std::string& script,
                                            const nlohmann::json* replacement, bool mayCreate,
                                            const std::string& method);

    security::auth::AuthManager* const authManager_;
    security::AuditLogger* const auditLogger_;
    IClientNotices* const notices_;
    scripting::ScriptEngine* const scripts_;
    const std::unique_ptr<AnonymousRunLimiter> anonymousRuns_;
    const std::filesystem::path configPath_;
    const std::unique_ptr<ProjectDocument> document_;
    // Shared with the configuration service's subscriber, which may outlive
    // the controller.
    const std::shared_ptr<ProjectReplyCache> replies_;
    settings::AgentValidator agentValidator_;
    // One thread: changes queue for the document's one writer anyway.
    const std::unique_ptr<system_endpoints::BoundedWorkers> saves_;
};

// The routes of ProjectController (ProjectRoutes.cpp), declared with its provider by whoever owns its objects.
extern const ControllerRow kProjectControllerRow;

}  // namespace arvane::api
