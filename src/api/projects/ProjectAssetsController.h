#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "api/Controller.h"
#include "security/auth/TokenClaims.h"
#include "web/HttpTypes.h"

namespace arvane::core {
class ConfigService;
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

class IClientNotices;
class IRequestWorkers;
class ProjectDocument;

// Per-project files that screens show (images, PDF, GeoJSON, JSON), kept in
// "assets/<project>/" beside the project file. Anyone may fetch the assets of
// a project that does not require sign-in; designers upload and delete. Every
// asset is served sandboxed and unsniffed, since an SVG can carry script.
// Uploads, deletes and listings run on the controller's own thread, never on
// a web thread, and are answered once the disk has done them.
class ProjectAssetsController final : public Controller {
public:
    struct Deps {
        security::auth::AuthManager& auth;
        security::AuditLogger& audit;
        // Reload notices to every open browser; none: skipped.
        IClientNotices* notices = nullptr;
        // The one writer of the project document.
        core::ConfigService& config;
        // The project file; the assets folder sits beside it.
        std::string configPath;
        // Where the file work runs; none: the controller's own thread.
        IRequestWorkers* workers = nullptr;
    };

    explicit ProjectAssetsController(Deps deps);
    ~ProjectAssetsController() override;

    void bind(ControllerHandlers& handlers) override;

    void listAssets(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::string project);
    void getAsset(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::string project, std::string asset);
    void putAsset(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::string project, std::string asset);
    void deleteAsset(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::string project,
                     std::string asset);

private:
    // The refusal for a reader of `project`, none when they may read; fills
    // the parent project's name.
    std::optional<web::HttpResponsePtr> readerRefusal(const web::HttpRequestPtr& req, const std::string& project,
                                                      std::string& parent) const;
    void reloadBrowsers(const std::string& project, const std::string& asset, const char* what) const;
    web::HttpResponsePtr storeAsset(const web::HttpRequestPtr& req, const security::auth::TokenClaims& caller,
                                    const std::string& project, const std::string& asset,
                                    const std::filesystem::path& folder);
    web::HttpResponsePtr removeAsset(const web::HttpRequestPtr& req, const security::auth::TokenClaims& caller,
                                     const std::string& project, const std::string& asset,
                                     const std::filesystem::path& folder);

    security::auth::AuthManager* const authManager_;
    security::AuditLogger* const auditLogger_;
    IClientNotices* const notices_;
    const std::filesystem::path configPath_;
    const std::unique_ptr<ProjectDocument> document_;
    const std::unique_ptr<system_endpoints::BoundedWorkers> ownWorkers_;
    IRequestWorkers* const workers_;
};

// The routes of ProjectAssetsController (ProjectRoutes.cpp), declared with its provider by whoever owns its objects.
extern const ControllerRow kProjectAssetsControllerRow;

}  // namespace arvane::api
