#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/notify/IDeliveryDriver.h"
#include "notifications/AlarmContext.h"

namespace arvane::notifications {

enum class TemplateEncoding : std::int32_t { Plain = 0, ExpressionLiteral = 1, JsonString = 2, UrlComponent = 3 };

// E-mail subject (empty for sms and voice); never holds a line break.
std::string renderAlarmSubject(const AlarmContext& alarm, core::notify::NotificationChannel channel, bool clearNotice);
// The labelled e-mail body, or the one-line text of sms and voice.
std::string renderAlarmBody(const AlarmContext& alarm, core::notify::NotificationChannel channel, bool clearNotice);

std::string squashNote(std::string_view text, std::size_t limit);
std::string trimBlanks(std::string_view text);

// Fills "{alarm.<field>}" placeholders; unknown fields stay as written.
std::string renderTemplate(std::string_view text, const AlarmContext& alarm, TemplateEncoding encoding);
std::string encodeTemplateValue(TemplateEncoding encoding, std::string_view text);

nlohmann::json alarmToJson(const AlarmContext& alarm);

struct ScriptNodeRequest {
    std::string scriptText;
    std::string eventJson;
};
std::optional<ScriptNodeRequest> makeScriptNodeRequest(const nlohmann::json& props, const AlarmContext& alarm);

}  // namespace arvane::notifications
