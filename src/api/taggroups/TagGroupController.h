#pragma once

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <string>
#include <vector>

#include "api/Controller.h"
#include "api/RequestWorkers.h"
#include "services/TagTreeEdits.h"
#include "web/HttpTypes.h"

namespace arvane::core {
class ConfigService;
class TagGroupManager;
class TagManager;
class TagQualityMonitor;
}  // namespace arvane::core

namespace arvane::security {
class AuditLogger;
}

namespace arvane::api {

// The tag-group editor's endpoints: list, resolve, replace and assign. Edits
// go through the project document's one writer and are applied live.
class ProjectDocument;

class TagGroupController final : public Controller {
public:
    struct Deps {
        core::TagManager& tags;
        security::AuditLogger& audit;
        core::TagGroupManager& groups;
        // Takes the saved tags' quality settings.
        core::TagQualityMonitor& monitor;
        // The one writer of the project document.
        core::ConfigService& config;
        // Where saves run; none: the controller's own thread.
        IRequestWorkers* workers = nullptr;
    };

    explicit TagGroupController(Deps deps);
    ~TagGroupController() override;

    void bind(ControllerHandlers& handlers) override;

    void getTagGroups(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void putTagGroups(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void resolveTagGroup(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void assignTagGroups(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);

    // "created" / "updated" / "notFound".
    static std::string setTagGroupInDocument(nlohmann::json& document, const std::string& fullPath,
                                             const std::string& group, const std::string& dataType, bool allowCreate);

private:
    // Re-applies tag policies (or, without a tag manager, only the groups).
    void applyLive(const nlohmann::json& document) const;

    // The running tags, as the saved groups and assignments are applied to them.
    mutable services::TagTreeEdits tree_;
    security::AuditLogger* const auditLogger_;
    core::TagGroupManager& groups_;
    core::TagQualityMonitor& monitor_;
    const std::unique_ptr<ProjectDocument> document_;
    // Saves write the project file: never on a web thread.
    SaveWorkers saves_;
};

// The routes of TagGroupController (TagGroupRoutes.cpp), declared with its provider by whoever owns its objects.
extern const ControllerRow kTagGroupControllerRow;

}  // namespace arvane::api
