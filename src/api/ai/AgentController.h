#pragma once
// The REST face of the AI agents under /api/ai/agents: list, read and save
// definitions, list and read runs, and start an agent by hand. Every route
// needs AiAdmin. Making the controller also wires the agent service into the
// project document (its reads, its writes and the write generation), hands
// it the tag manager, loads the agents and starts its scheduler.

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <vector>

#include "api/Controller.h"
#include "api/RequestWorkers.h"
#include "settings/ProjectRules.h"
#include "web/HttpTypes.h"

namespace arvane::ai {
class AiService;
struct AgentRunRow;
}  // namespace arvane::ai

namespace arvane::core {
class ConfigService;
class TagManager;
}  // namespace arvane::core

namespace arvane::security::auth {
class AuthManager;
}

namespace arvane::api {

class AgentController final : public Controller {
public:
    struct Deps {
        // None: the agent routes answer that the assistant is not available.
        ai::AiService* ai = nullptr;
        // Checks callers when the AI service has no manager of its own.
        security::auth::AuthManager& auth;
        // The project document the agents are defined in.
        core::ConfigService& config;
        // The tags the agents' runs read and write.
        core::TagManager& tags;
        // Where saves run; none: the controller's own thread.
        IRequestWorkers* workers = nullptr;
    };

    explicit AgentController(Deps deps);
    void bind(ControllerHandlers& handlers) override;

    void list(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void runs(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void getRun(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, const std::string& id);
    void getOne(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, const std::string& name);
    void putOne(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, const std::string& name);
    void runNow(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, const std::string& name);

private:
    bool admit(const web::HttpRequestPtr& req, web::ResponseCallback& cb, security::auth::TokenClaims& caller) const;
    // The tools an agent may use now; empty when there is no such agent.
    std::optional<std::vector<std::string>> agentToolsOf(const std::string& agent) const;
    bool mayReadRunResults(const security::auth::TokenClaims& caller,
                           const std::optional<std::vector<std::string>>& tools) const;

    ai::AiService* const ai_;
    security::auth::AuthManager* const auth_;
    // Saves write the project file: never on a web thread.
    SaveWorkers saves_;
};

// The check project and restore saves run on new or changed agents; empty
// (every agent change refused) without an AI service.
settings::AgentValidator agentSaveValidator(ai::AiService* ai);

// The run record of the agent API.
nlohmann::json agentRunToJson(const ai::AgentRunRow& row);

// The routes of AgentController (AiRoutes.cpp), declared with its provider by whoever owns its objects.
extern const ControllerRow kAgentControllerRow;

}  // namespace arvane::api
