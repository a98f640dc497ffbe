/*
 * Turns an alarm record into the context and event kind that the notification queue carries, and
 * maps priority ranks to words and back. contextOf passes the id, tag path, limit key, message and
 * site name through validUtf8 and formats the activation time. The functions share no state of
 * their own.
 */
#include "notifications/AlarmContext.h"

#include <ctime>

#include "alarms/AlarmTypes.h"
#include "core/base/Ascii.h"
#include "core/base/Utf8.h"

namespace arvane::notifications {

std::string alarmEventKindName(AlarmEventKind kind) {
    switch (kind) {
        case AlarmEventKind::Acknowledged: return "acknowledged";
        case AlarmEventKind::Cleared: return "cleared";
        case AlarmEventKind::Shelved: return "shelved";
        default: return "raised";
    }
}

// The checks run in order of precedence: an inactive record is Cleared even if it is also shelved
// or acknowledged, and an active shelved one is Shelved even when acknowledged.
AlarmEventKind eventKindOf(const alarms::AlarmRecord& record) {
    if (!record.active) return AlarmEventKind::Cleared;
    if (record.shelved) return AlarmEventKind::Shelved;
    if (record.state == alarms::AlarmState::Acknowledged) return AlarmEventKind::Acknowledged;
    return AlarmEventKind::Raised;
}

std::string priorityName(std::int32_t rank) {
    switch (rank) {
        case 0: return "diagnostic";
        case 2: return "medium";
        case 3: return "high";
        case 4: return "critical";
        default: return "low";
    }
}

std::string priorityLabel(std::int32_t rank) {
    switch (rank) {
        case 0: return "DIAGNOSTIC";
        case 1: return "LOW";
        case 3: return "HIGH";
        case 4: return "CRITICAL";
        default: return "MEDIUM";
    }
}

// Case is ignored, so "High" sets rank to 3. On no match rank keeps the value the caller gave it.
bool parsePriorityName(std::string_view text, std::int32_t& rank) {
    const std::string lower = core::lowerAscii(text);
    static constexpr const char* kNames[] = {"diagnostic", "low", "medium", "high", "critical"};
    for (std::int32_t i = 0; i < 5; ++i) {
        if (lower == kNames[i]) {
            rank = i;
            return true;
        }
    }
    return false;
}

std::string validUtf8(std::string_view text) {
    if (core::isValidUtf8(text)) return std::string(text);
    std::string out;
    // The spare bytes allow for some growth: a replacement takes three bytes and may stand for a
    // single bad one.
    out.reserve(text.size() + 8);
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t start = pos;
        if (core::decodeUtf8CodePoint(text, pos).valid) {
            out.append(text.substr(start, pos - start));
        } else {
            out.append("\xEF\xBF\xBD");
            ++pos;
        }
    }
    return out;
}

AlarmContext contextOf(const alarms::AlarmRecord& record, const std::string& siteName) {
    AlarmContext context;
    context.alarmId = validUtf8(record.id);
    context.tagPath = validUtf8(record.tagPath);
    context.limitKey = validUtf8(record.limitKey);
    context.message = validUtf8(record.message);
    context.priority = record.priority;
    context.pipelineId = record.pipelineId;
    context.siteName = validUtf8(siteName);
    // activeTime is in nanoseconds, so 2'500'000'000 becomes 2 seconds. If the conversion or the
    // formatting fails, timestamp stays empty.
    const std::time_t seconds = static_cast<std::time_t>(record.activeTime / 1'000'000'000);
    std::tm local{};
    if (localtime_r(&seconds, &local) != nullptr) {
        char buffer[32];
        if (std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local) > 0) context.timestamp = buffer;
    }
    return context;
}

}  // namespace arvane::notifications
