/*
 * Builds the text and JSON that the server sends to clients, and cleans client text for the log.
 * Error messages are serialized here through the shared compact form, while alarm events are
 * returned as a JSON value for the caller to serialize.
 */
#include "websocket/WireFormat.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>

#include "alarms/AlarmTypes.h"
#include "core/base/ValueText.h"

namespace arvane::websocket {

std::string compactJson(const nlohmann::json& value) {
    return value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

std::string errorMessage(std::string_view reason) {
    return compactJson(nlohmann::json{{"type", "error"}, {"reason", std::string(reason)}});
}

std::string_view qualityText(std::int32_t quality) {
    switch (quality) {
        case 0: return "Good";
        case 1: return "Bad";
        case 2: return "Uncertain";
        case 3: return "Stale";
        default: return "Unknown";
    }
}

std::string loggableText(std::string_view text) {
    std::string out(text.substr(0, 200));
    for (char& c : out) {
        // Without the cast, a signed char holding a UTF-8 byte of 0x80 or above is negative and
        // would become a slash too.
        if (static_cast<unsigned char>(c) < 0x20) c = '/';
    }
    return out;
}

nlohmann::json alarmEventJson(const alarms::AlarmRecord& alarm) {
    static constexpr const char* kPriorities[] = {"diagnostic", "low", "medium", "high", "critical"};
    // The range test guards the array index: 4 gives "critical", while -1 or 5 falls back to
    // "low".
    const char* priority = alarm.priority >= 0 && alarm.priority <= 4 ? kPriorities[alarm.priority] : "low";
    const char* state = alarm.state == alarms::AlarmState::Normal         ? "normal"
                        : alarm.state == alarms::AlarmState::Acknowledged ? "acknowledged"
                                                                        : "unacknowledged";
    return nlohmann::json{{"type", "alarmEvent"},
                          {"id", alarm.id},
                          {"tagPath", alarm.tagPath},
                          {"limitKey", alarm.limitKey},
                          {"message", alarm.message},
                          {"priority", priority},
                          {"state", state},
                          {"active", alarm.active},
                          {"activeTime", alarms::alarmTimeToMillis(alarm.activeTime)},
                          {"ackTime", alarms::alarmTimeToMillis(alarm.ackTime)},
                          {"ackedBy", alarm.ackedBy},
                          {"shelved", alarm.shelved},
                          {"shelvedUntil", alarm.shelved ? alarms::alarmTimeToMillis(alarm.shelvedUntil) : 0}};
}

}  // namespace arvane::websocket
