#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace arvane::alarms {
struct AlarmRecord;
}

namespace arvane::notifications {

// One alarm event as the notification pipeline sees it. Texts are valid UTF-8.
struct AlarmContext {
    std::string alarmId;
    std::string tagPath;
    std::string limitKey;
    std::string message;
    std::int32_t priority = 2;
    std::string timestamp;  // local wall clock, "%Y-%m-%d %H:%M:%S"
    std::string value;
    std::string siteName;
    std::string pipelineId;  // empty: the first configured pipeline
    std::string note;        // a root-cause note, attached just before a notification
};

enum class AlarmEventKind : std::int32_t { Raised = 0, Acknowledged = 1, Cleared = 2, Shelved = 3 };

std::string alarmEventKindName(AlarmEventKind kind);
AlarmEventKind eventKindOf(const alarms::AlarmRecord& record);

std::string priorityName(std::int32_t rank);
std::string priorityLabel(std::int32_t rank);
bool parsePriorityName(std::string_view text, std::int32_t& rank);

// Replaces every malformed UTF-8 sequence with U+FFFD.
std::string validUtf8(std::string_view text);

// The context of an alarm record: texts made valid UTF-8, the activation time
// as local wall-clock text.
AlarmContext contextOf(const alarms::AlarmRecord& record, const std::string& siteName);

}  // namespace arvane::notifications
