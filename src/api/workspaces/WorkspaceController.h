#pragma once

#include <filesystem>
#include <mutex>

#include "api/Controller.h"
#include "api/RequestWorkers.h"
#include "web/HttpTypes.h"

namespace arvane::security {
class AuditLogger;
}

namespace arvane::api {

class IClientNotices;
class WorkspaceGate;

// Lists the workspaces and lets a configurator override the installer's
// selection or drop the override; each change is saved, published to the
// gate and announced to every browser.
class WorkspaceController final : public Controller {
public:
    struct Deps {
        security::AuditLogger& audit;
        // Workspace notices to every open browser; none: skipped.
        IClientNotices* notices = nullptr;
        WorkspaceGate& gate;
        // The project file; the workspace selection sits beside it.
        std::string configPath;
        // Where a change of the selection runs; null: one thread of its own.
        IRequestWorkers* workers = nullptr;
    };

    explicit WorkspaceController(Deps deps);

    void bind(ControllerHandlers& handlers) override;

    void listWorkspaces(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void setWorkspaces(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void clearOverride(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);

private:
    void applySelection() const;

    security::AuditLogger* const auditLogger_;
    IClientNotices* const notices_;
    WorkspaceGate& gate_;
    const std::filesystem::path dataDirectory_;
    // One change at a time: the write and the publication that follows it.
    std::mutex changeMutex_;
    SaveWorkers saveWorkers_;  // last: it stops first
};

// The routes of WorkspaceController (WorkspaceRoutes.cpp), declared with its provider by whoever owns its objects.
extern const ControllerRow kWorkspaceControllerRow;

}  // namespace arvane::api
