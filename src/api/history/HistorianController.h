#pragma once

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

#include "api/Controller.h"
#include "web/HttpRequest.h"
#include "web/HttpResponse.h"

namespace arvane::historian {
class Historian;
}

namespace arvane::core {
class ISecretStore;
}

namespace arvane::core {
class ConfigService;
class HistoryConnectionIndex;
}  // namespace arvane::core

namespace arvane::services {
class TagService;
}

namespace arvane::api::system_endpoints {
class BoundedWorkers;
}

namespace arvane::security::auth {
class AuthManager;
}

namespace arvane::security {
class AuditLogger;
}

namespace arvane::api {

class ProjectDocument;

struct HistorianControllerDeps {
    // The history feature's historian, which its connections are applied to.
    historian::Historian& historian;
    const security::auth::AuthManager& auth;
    security::AuditLogger& audit;
    core::ISecretStore& secrets;
    std::filesystem::path configPath;  // the gateway document
    // Its one writer.
    core::ConfigService& configService;
    std::filesystem::path dataDir;  // where SQLite history files live
    // Who may read which tag's history.
    const services::TagService& tags;
};

// REST face of the history service: the history of one tag, and the named
// history connections of the gateway document with their live state.
//
// Reads and connection changes can wait on a database server, so they run
// on a few workers of this controller, never on a web thread; the reply
// follows when they finish, and a full queue answers 503 at once.
class HistorianController final : public Controller {
public:
    explicit HistorianController(HistorianControllerDeps deps);
    ~HistorianController() override;

    void bind(ControllerHandlers& handlers) override;

    void getHistory(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void getConnections(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void postConnection(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void putConnection(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::string name);
    void deleteConnection(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::string name);
    void getConnectionStatus(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void getConnectionSchema(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::string name);

    // Puts a saved entry into effect on `historian` without a restart:
    // replaces the live connection of that name only when the new one opens,
    // or adds it. None when it is in effect, else the reason. The security
    // profile applies its hardened connections through the same.
    static std::optional<std::string> applyConnection(historian::Historian& historian, core::ISecretStore& secrets,
                                                      const std::filesystem::path& dataDir, const std::string& name,
                                                      const nlohmann::json& entry);

private:
    void offLoop(web::ResponseCallback&& cb, std::function<void(const web::ResponseCallback&)> work);
    void readHistory(const web::HttpRequestPtr& req, bool configurator, const web::ResponseCallback& reply);
    // Logs a read failure at warn the first time, at debug when it recurs.
    void logQueryFailureOnce(const std::string& key, const std::string& text);
    void protectIfCleartext(const nlohmann::json& document) const;

    const HistorianControllerDeps deps_;
    const std::unique_ptr<ProjectDocument> document_;
    const std::unique_ptr<core::HistoryConnectionIndex> historyIndex_;
    std::unique_ptr<system_endpoints::BoundedWorkers> workers_;
    std::mutex failuresMutex_;
    std::unordered_set<std::string> failures_;
};

// The routes of HistorianController (HistoryRoutes.cpp), declared with its provider by whoever owns its objects.
extern const ControllerRow kHistorianControllerRow;

}  // namespace arvane::api
