#pragma once

#include <nlohmann/json_fwd.hpp>

#include "api/Controller.h"
#include "api/ProjectDocument.h"
#include "web/HttpTypes.h"

namespace arvane::core::notify {
class AlarmNotificationService;
}

namespace arvane::api {

// GET and PUT of the alarm notification settings (contacts, rosters and
// escalation policies). A save is checked in full before the file is touched,
// then stored and put into effect in the running notification service.
class NotificationController final : public Controller {
public:
    NotificationController(const core::KordoServices& services, const ControllerConfig& config);

    void bind(ControllerHandlers& handlers) override;

    void getConfig(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void putConfig(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);

    // The running service that saves and restores are applied to; null while
    // there is none.
    static void setNotificationService(core::notify::AlarmNotificationService* service);
    // Puts the document's notification and pipeline sections into effect.
    // False when no service is wired or the notification section has findings.
    static bool applyLive(const nlohmann::json& document);

private:
    AuthManager* const authManager_;
    AuditLogger* const auditLogger_;
    ProjectDocument document_;
};

}  // namespace arvane::api
