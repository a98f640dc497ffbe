#pragma once

#include <nlohmann/json_fwd.hpp>

namespace arvane::notifications {

class AlarmNotificationService;

// Puts the "notification" and "alarmPipelines" sections of a saved gateway
// document into effect, when the notification section parses without any
// finding; pipeline findings do not hold it back. False (logged) when the
// running configuration was kept.
bool applyLiveNotificationConfig(AlarmNotificationService& service, const nlohmann::json& document);

}  // namespace arvane::notifications
