#pragma once
// The REST endpoints of the AI assistant under /api/ai/: status, settings,
// model providers with their keys and test, usage, transcripts and chat.
// Every model call runs on the AI service's pools; a handler only admits
// the request and answers when the service calls back.

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

#include "api/Controller.h"
#include "api/RequestWorkers.h"
#include "web/HttpTypes.h"

namespace arvane::ai {
class AiService;
struct AiSettings;
}  // namespace arvane::ai

namespace arvane::core {
class ISecretStore;
}

namespace arvane::mcp {
class McpService;
}

namespace arvane::scripting {
class ScriptEngine;
}

namespace arvane::api {

struct AiBackupHooks;

// The host (and port) of a URL, without any user information; empty when
// the text has no "://".
std::string hostOfUrl(std::string_view url);
// Which data each AI feature sends and where each provider sits, for the
// status page.
nlohmann::json egressToJson(const ai::AiSettings& settings);

class VyraAiController final : public Controller {
public:
    struct Deps {
        // None: every route answers that the assistant is not available.
        ai::AiService* ai = nullptr;
        // Where provider keys are kept.
        core::ISecretStore& secrets;
        // The AI section of configuration backups, which this controller
        // fills; none: backups carry no such section.
        AiBackupHooks* backupHooks = nullptr;
        // The MCP keys and settings backed up beside the AI settings; none
        // without an MCP service.
        mcp::McpService* mcp = nullptr;
        // Lets scripts ask the assistant; none while no engine runs.
        scripting::ScriptEngine* scripts = nullptr;
        // Where saves run; none: the controller's own thread.
        IRequestWorkers* workers = nullptr;
    };

    explicit VyraAiController(Deps deps);
    void bind(ControllerHandlers& handlers) override;

    void getStatus(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void getSettings(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void putSettings(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void listProviders(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void createProvider(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void updateProvider(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, const std::string& id);
    void deleteProvider(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, const std::string& id);
    void testProvider(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, const std::string& id);
    void getUsage(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void listTranscripts(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void exportTranscripts(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void purgeTranscripts(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void chat(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void assist(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void summary(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void notBuilt(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);

private:
    ai::AiService* const ai_;
    // Saves write the project file or a settings file: never on a web thread.
    SaveWorkers saves_;
};

// The routes of VyraAiController (AiRoutes.cpp), declared with its provider by whoever owns its objects.
extern const ControllerRow kVyraAiControllerRow;

}  // namespace arvane::api
