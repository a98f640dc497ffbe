#pragma once

#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "notifications/NotificationConfig.h"

namespace arvane::notifications {

struct ParsedNotificationConfig {
    NotificationConfig config;
    std::vector<ConfigIssue> issues;  // all errors, in document order
};

// Reads the "notification" section of a whole gateway document. Reports and
// goes on: a bad item is skipped, a bad member keeps its default. Never throws
// for any JSON input.
ParsedNotificationConfig parseNotificationConfig(const nlohmann::json& document);

// Cross-reference and reachability checks over a parsed section.
std::vector<ConfigIssue> validateRosters(const NotificationConfig& config);

// The section in its one stored, normalised form.
nlohmann::json notificationConfigToJson(const NotificationConfig& config);

}  // namespace arvane::notifications
