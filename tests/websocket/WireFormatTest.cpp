// The JSON forms of values, qualities and alarm events as clients see them.
#include "websocket/WireFormat.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

#include "alarms/AlarmTypes.h"
#include "core/base/ValueJson.h"

namespace arvane::websocket {
namespace {

using nlohmann::json;

TEST(WireFormat, TextEscapedAndQualitiesNamed) {
    // Values themselves are the one codec's (ValueJsonTest); the wire escapes what is not ASCII.
    EXPECT_EQ(compactJson(core::tagValueToJson(std::string("caf\xc3\xa9"))), "\"caf\\u00e9\"");
    EXPECT_EQ(qualityText(3), "Stale");
    EXPECT_EQ(qualityText(9), "Unknown");
    // The input is in nanoseconds: 1'999'999 / 1'000'000 leaves 1, although the true value is
    // almost 2.
    EXPECT_EQ(toEpochMs(1'999'999), 1);  // truncated, never rounded up
}

TEST(WireFormat, AlarmEventsNamePriorityAndStateAndCarryMilliseconds) {
    // Priority, state and shelved are left unset here, so the object expected below also pins what
    // a default record sends: low, unacknowledged, not shelved.
    alarms::AlarmRecord alarm;
    alarm.id = "a-1";
    alarm.tagPath = "[DEFAULT]Tank/Level";
    alarm.limitKey = "hiHi";
    alarm.message = "Tank level high";
    // The trailing 999'999 ns would turn 123 ms into 124 if the conversion rounded.
    alarm.activeTime = 1'700'000'000'123'999'999;
    alarm.ackTime = 1'700'000'000'456'000'000;
    alarm.ackedBy = "olga";
    alarm.shelvedUntil = 1'700'000'100'000'000'000;  // ignored while not shelved
    const json event = alarmEventJson(alarm);
    // Comparing whole objects makes an extra key fail as well as a missing or changed one; key
    // order does not matter.
    EXPECT_EQ(event, json({{"type", "alarmEvent"},
                           {"id", "a-1"},
                           {"tagPath", "[DEFAULT]Tank/Level"},
                           {"limitKey", "hiHi"},
                           {"message", "Tank level high"},
                           {"priority", "low"},
                           {"state", "unacknowledged"},
                           {"active", true},
                           {"activeTime", 1'700'000'000'123},
                           {"ackTime", 1'700'000'000'456},
                           {"ackedBy", "olga"},
                           {"shelved", false},
                           {"shelvedUntil", 0}}));

    struct Case {
        std::int32_t priority;
        alarms::AlarmState state;
        bool shelved;
        const char* priorityName;
        const char* stateName;
        std::int64_t shelvedUntilMs;
    };
    // Priorities 7 and -1 check both sides of the named range and must read "low"; a state cast
    // from 5 must read "unacknowledged".
    const Case cases[] = {
        {0, alarms::AlarmState::Normal, false, "diagnostic", "normal", 0},
        {4, alarms::AlarmState::Acknowledged, true, "critical", "acknowledged", 1'700'000'100'000},
        {7, static_cast<alarms::AlarmState>(5), false, "low", "unacknowledged", 0},
        {-1, alarms::AlarmState::Unacknowledged, false, "low", "unacknowledged", 0},
    };
    // The record from above is reused and its shelvedUntil stays set throughout, so only the
    // shelved row may report 1'700'000'100'000 and the others must send 0.
    for (const auto& c : cases) {
        // Priorities differ between rows, so the traced number tells which row failed.
        SCOPED_TRACE(c.priority);
        alarm.priority = c.priority;
        alarm.state = c.state;
        alarm.shelved = c.shelved;
        const json e = alarmEventJson(alarm);
        EXPECT_EQ(e["priority"], c.priorityName);
        EXPECT_EQ(e["state"], c.stateName);
        EXPECT_EQ(e["shelved"], c.shelved);
        EXPECT_EQ(e["shelvedUntil"], c.shelvedUntilMs);
    }
}

}  // namespace
}  // namespace arvane::websocket
