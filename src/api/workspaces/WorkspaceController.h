#pragma once

#include <filesystem>
#include <mutex>

#include "api/Controller.h"
#include "web/HttpTypes.h"

namespace arvane::api {

class IClientNotices;
class WorkspaceGate;

// Lists the workspaces and lets a configurator override the installer's
// selection or drop the override; each change is saved, published to the
// gate and announced to every browser.
class WorkspaceController final : public Controller {
public:
    WorkspaceController(const KordoServices& services, const ControllerConfig& config);

    void bind(ControllerHandlers& handlers) override;

    void listWorkspaces(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void setWorkspaces(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void clearOverride(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);

private:
    void applySelection() const;

    security::auth::AuthManager* const authManager_;
    security::AuditLogger* const auditLogger_;
    IClientNotices* const notices_;
    WorkspaceGate* const gate_;
    const std::filesystem::path dataDirectory_;
    // One change at a time: the write and the publication that follows it.
    std::mutex changeMutex_;
};

// Makes the controller of its route row (WorkspaceRoutes.cpp).
std::unique_ptr<Controller> makeWorkspaceController(const KordoServices& services, const ControllerConfig& config);

}  // namespace arvane::api
