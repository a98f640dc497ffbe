#pragma once
// The JSON text form of every server message on "/ws/tags".

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/TagValue.h"

namespace arvane::alarms {
struct AlarmRecord;
}

namespace arvane::websocket {

// Compact, every non-ASCII character escaped; invalid UTF-8 is replaced
// rather than thrown on, so a device string never kills a message.
std::string compactJson(const nlohmann::json& value);

// {"type":"error","reason":reason}
std::string errorMessage(std::string_view reason);

// "Good", "Bad", "Uncertain", "Stale", anything else "Unknown".
std::string_view qualityText(std::int32_t quality);

// Nanoseconds since the epoch to whole milliseconds, truncating.
inline std::int64_t toEpochMs(std::int64_t nanoseconds) { return nanoseconds / 1000000; }

// {"type":"alarmEvent",...}: priority and state by name, times in milliseconds.
nlohmann::json alarmEventJson(const alarms::AlarmRecord& alarm);

// Client text put into a log line: at most 200 bytes, control bytes as "/".
std::string loggableText(std::string_view text);

}  // namespace arvane::websocket
