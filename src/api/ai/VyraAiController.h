#pragma once
// The REST endpoints of the AI assistant under /api/ai/: status, settings,
// model providers with their keys and test, usage, transcripts and chat.
// Every model call runs on the AI service's pools; a handler only admits
// the request and answers when the service calls back.

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

#include "api/Controller.h"
#include "web/HttpTypes.h"

namespace arvane::ai {
class AiService;
struct AiSettings;
}

namespace arvane::security::auth {
class AuthManager;
}

namespace arvane::api {

// The host (and port) of a URL, without any user information; empty when
// the text has no "://".
std::string hostOfUrl(std::string_view url);
// Which data each AI feature sends and where each provider sits, for the
// status page.
nlohmann::json egressToJson(const ai::AiSettings& settings);

class VyraAiController final : public Controller {
public:
    VyraAiController(const KordoServices& services, const ControllerConfig& config);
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
    security::auth::AuthManager* const auth_;
};

// Makes the controller of its route row (AiRoutes.cpp).
std::unique_ptr<Controller> makeVyraAiController(const KordoServices& services, const ControllerConfig& config);

}  // namespace arvane::api
