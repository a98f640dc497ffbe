#include "notifications/LiveConfig.h"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "notifications/AlarmNotificationService.h"
#include "notifications/NotificationConfigParser.h"

namespace arvane::notifications {

bool applyLiveNotificationConfig(AlarmNotificationService& service, const nlohmann::json& document) {
    auto notification = parseNotificationConfig(document);
    if (!notification.issues.empty()) {
        spdlog::warn("[AlarmNotification] The notification section did not parse ({} problem(s)); the live "
                     "notification config is unchanged.",
                     notification.issues.size());
        return false;
    }
    // A drawing that cannot run still takes effect with its bad items left
    // out; its errors are named so the operator can find them.
    for (const auto& issue : checkPipelinesForSave(document))
        if (issue.severity == IssueSeverity::Error)
            spdlog::warn("[AlarmNotification] Pipeline problem ({}): {}", issue.path, issue.message);
    service.applyConfig(parseAlarmPipelines(document).set(), std::move(notification.config));
    return true;
}

}  // namespace arvane::notifications
