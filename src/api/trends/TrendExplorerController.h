#pragma once

#include <memory>
#include <string>

#include "api/Controller.h"
#include "api/RequestWorkers.h"
#include "web/HttpTypes.h"

namespace arvane::security::auth {
struct TokenClaims;
}

namespace arvane::stores {
class TrendExplorerStore;
}

namespace arvane::core {
class ConfigService;
}

namespace arvane::security {
class AuditLogger;
}

namespace arvane::security::auth {
class AuthManager;
}

namespace arvane::api {

class ProjectDocument;

// The trend view's notes and saved charts of a project. Readers need
// HistoryRead; so do changes, which are also refused for a project the
// gateway does not hold, so no caller can grow files for made-up names.
class TrendExplorerController final : public Controller {
public:
    struct Deps {
        security::auth::AuthManager& auth;
        security::AuditLogger& audit;
        // The one writer of the project document.
        core::ConfigService& config;
        // The project file; the explorer's store sits beside it.
        std::string configPath;
        // Where the changes, which rewrite the store's file, run; none: a
        // worker of its own.
        IRequestWorkers* workers = nullptr;
    };

    explicit TrendExplorerController(Deps deps);
    ~TrendExplorerController() override;

    void bind(ControllerHandlers& handlers) override;

    void listNotes(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::string project);
    void addNote(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::string project);
    void deleteNote(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::string project, std::string id);
    void listCharts(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::string project);
    void saveChart(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::string project, std::string name);
    void deleteChart(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::string project, std::string name);

private:
    // The route admitted the caller; these answer for the store and the project.
    bool requireReader(web::ResponseCallback& cb) const;
    // An existing project.
    bool requireWriter(web::ResponseCallback& cb, const std::string& project) const;
    bool isDeveloper(const security::auth::TokenClaims& caller) const;
    void auditSuccess(const security::auth::TokenClaims& caller, const web::HttpRequestPtr& req,
                      const std::string& action, const std::string& target) const;

    security::auth::AuthManager* const authManager_;
    security::AuditLogger* const auditLogger_;
    const std::unique_ptr<ProjectDocument> document_;
    // None when the configuration path has no folder to keep it in.
    const std::shared_ptr<stores::TrendExplorerStore> store_;
    SaveWorkers saveWorkers_;  // last: it stops first
};

// The routes of TrendExplorerController (TrendRoutes.cpp), declared with its provider by whoever owns its objects.
extern const ControllerRow kTrendExplorerControllerRow;

}  // namespace arvane::api
