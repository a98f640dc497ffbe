#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "api/Controller.h"
#include "security/auth/TokenClaims.h"
#include "web/HttpTypes.h"

namespace arvane::core {
struct TemplateFolders;
struct TemplateRecord;
}  // namespace arvane::core

namespace arvane::security {
class AuditLogger;
}

namespace arvane::api::system_endpoints {
class BoundedWorkers;
}

namespace arvane::api {

class IRequestWorkers;

// The template library over REST: designers browse project, screen and
// palette templates with their thumbnails; configurators save and delete
// company templates beside the project file. Shipped templates are read-only.
// Every request reads the folders again, so templates added on disk appear
// without a restart. Listings, reads, saves and deletes run on the
// controller's own workers, never on a web thread, and are answered when done.
class ProjectTemplateController final : public Controller {
public:
    // Save bodies larger than this are refused before they are parsed.
    static constexpr std::size_t kMaxTemplateBytes = 8388608;

    struct Deps {
        security::AuditLogger& audit;
        // The project file; the local templates sit beside it.
        std::string configPath;
        // Where the file work runs; none: the controller's own workers.
        IRequestWorkers* workers = nullptr;
    };

    explicit ProjectTemplateController(Deps deps);
    ~ProjectTemplateController() override;

    void bind(ControllerHandlers& handlers) override;

    void listTemplates(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void listScreenTemplates(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void listPaletteTemplates(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void getTemplate(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::string id);
    void getScreenTemplate(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::string id);
    void getPaletteTemplate(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::string id);
    void getTemplateThumbnail(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::string id);
    void getPaletteThumbnail(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::string id);
    void createTemplate(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void createPaletteTemplate(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void deleteTemplate(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::string id);
    void deletePaletteTemplate(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::string id);

    // The shipped folder: ARVANE_TEMPLATES_DIR when set, else the install
    // layout beside the running executable; empty when neither is known.
    static std::filesystem::path installedTemplatesDirectory();

private:
    enum class Family { Project, Screen, Palette };
    core::TemplateFolders folders() const;
    // The family's listing; files it leaves out are logged the first time.
    std::vector<core::TemplateRecord> loadLibrary(Family family) const;
    void list(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, Family family);
    void read(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, const std::string& id, Family family);
    void thumbnail(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, const std::string& id, bool palette);
    void save(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, bool palette);
    void remove(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, const std::string& id, bool palette);
    // The file work of each route, run on the workers.
    web::HttpResponsePtr listed(Family family) const;
    web::HttpResponsePtr found(const std::string& id, Family family) const;
    web::HttpResponsePtr thumbnailOf(const std::string& id, bool palette) const;
    web::HttpResponsePtr stored(const web::HttpRequestPtr& req, const security::auth::TokenClaims& caller,
                                const nlohmann::json& payload, const std::string& thumbnail, bool palette);
    web::HttpResponsePtr removed(const web::HttpRequestPtr& req, const security::auth::TokenClaims& caller,
                                 const std::string& id, bool palette);
    void offLoop(web::ResponseCallback&& cb, std::function<web::HttpResponsePtr()> work, bool change);

    security::AuditLogger* const auditLogger_;
    const std::filesystem::path installedTemplatesDir_;
    const std::filesystem::path localTemplatesDir_;
    mutable std::mutex warnedMutex_;
    mutable std::set<std::string> warnedSkips_;
    const std::unique_ptr<system_endpoints::BoundedWorkers> ownWorkers_;
    IRequestWorkers* const workers_;
};

// The routes of ProjectTemplateController (ProjectRoutes.cpp), declared with its provider by whoever owns its objects.
extern const ControllerRow kProjectTemplateControllerRow;

}  // namespace arvane::api
