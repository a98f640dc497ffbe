#pragma once

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/tags/TagSample.h"

namespace arvane::services {

// What a client is shown of a tag's properties: schema properties in schema
// order and spelling, then the custom ones in input order. Pure functions of
// their input and the property schema; the input is never changed, but for
// the overload that takes it to keep.

// False only for schema properties that need KordoConfig to write (Enabled,
// CanRead, CanWrite, ReadOnly, AlarmEvalEnabled, RequiresSignature, RequireWitness).
bool isPassedOnTagProperty(std::string_view name);

// The value-state properties (value, Quality, Timestamp) are never listed;
// with includeConfigOnly unset the KordoConfig ones are left out as well.
core::PropertyList visibleTagProperties(const core::PropertyList& properties, bool includeConfigOnly);
// The same list made from the input's own room and texts, for a list read to
// be shown: nothing is copied and, for a tag of usual size, nothing allocated.
core::PropertyList visibleTagProperties(core::PropertyList&& properties, bool includeConfigOnly);

// As visibleTagProperties, but nothing when the caller would see nothing
// although the tag has properties hidden from it.
std::optional<core::PropertyList> visibleTagPropertiesOrNone(const core::PropertyList& properties,
                                                             bool includeConfigOnly);

// One threshold limit as the alarm manager keeps it.
struct AlarmLimitSlot {
    bool enabled = false;
    double setpoint = 0.0;
    std::int32_t priority = 1;        // 0 diagnostic .. 4 critical
    std::optional<std::int32_t> mode;  // 0 above, 1 below, 2 equal, 3 notEqual, 4 bitState; unset: by slot
};

// The four limits of one tag in slot order hiHi, hi, lo, loLo.
using TagAlarmLimits = std::array<AlarmLimitSlot, 4>;

// Adds {"setpoint", "priority"} under `name` when the limit is an enabled
// threshold (mode unset, above or below its setpoint); leaves others out.
void writeAlarmLimitSummary(nlohmann::json& summary, std::string_view name, const AlarmLimitSlot& limit);

// {"hi":{"priority":"high","setpoint":80},...} on one line, or nothing when no
// enabled threshold limit is left (equal, notEqual and bitState are not thresholds).
std::optional<std::string> alarmLimitsSummaryText(const TagAlarmLimits& limits);

}  // namespace arvane::services
