#pragma once

#include <mutex>

#include <nlohmann/json_fwd.hpp>

#include "api/Controller.h"
#include "api/ProjectDocument.h"
#include "api/RequestWorkers.h"
#include "web/HttpTypes.h"

namespace arvane::notifications {
class AlarmNotificationService;
}

namespace arvane::core {
class ConfigService;
}

namespace arvane::security {
class AuditLogger;
}

namespace arvane::api {

// The gateway's running notification service as the notification routes
// reach it. The service starts after the API is wired, so its owner hands
// this over first and puts the service in once it runs.
class LiveNotifications final {
public:
    LiveNotifications() = default;
    LiveNotifications(const LiveNotifications&) = delete;
    LiveNotifications& operator=(const LiveNotifications&) = delete;

    // Null takes the service out; returns once no apply is using it.
    void set(notifications::AlarmNotificationService* service);
    // Puts the document's notification and pipeline sections into effect.
    // False when no service is in or the notification section has findings.
    bool apply(const nlohmann::json& document) const;

private:
    mutable std::mutex mutex_;
    notifications::AlarmNotificationService* service_ = nullptr;
};

// GET and PUT of the alarm notification settings (contacts, rosters and
// escalation policies). A save is checked in full before the file is touched,
// then stored and put into effect in the running notification service.
class NotificationController final : public Controller {
public:
    struct Deps {
        security::AuditLogger& audit;
        // The running notification service, which saved settings are applied to.
        const LiveNotifications* live = nullptr;
        // The one writer of the project document.
        core::ConfigService& config;
        // Where saves run; none: the controller's own thread.
        IRequestWorkers* workers = nullptr;
    };

    explicit NotificationController(Deps deps);

    void bind(ControllerHandlers& handlers) override;

    void getConfig(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);
    void putConfig(const web::HttpRequestPtr& req, web::ResponseCallback&& cb);

private:
    security::AuditLogger* const auditLogger_;
    // Where saves are put into effect; null when wired without one.
    const LiveNotifications* const live_;
    ProjectDocument document_;
    // Saves write the project file or a settings file: never on a web thread.
    SaveWorkers saves_;
};

// The routes of NotificationController (NotificationRoutes.cpp), declared with its provider by whoever owns its objects.
extern const ControllerRow kNotificationControllerRow;

}  // namespace arvane::api
