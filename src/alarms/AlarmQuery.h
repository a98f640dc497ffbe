#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "alarms/AlarmTypes.h"

namespace arvane::alarms {

// Case-insensitive priority name; empty for anything but the five names.
std::optional<std::int32_t> parseAlarmPriority(std::string_view name);
// "all", "active", "cleared", "acknowledged", "unacknowledged", any case.
bool parseAlarmStateFilter(std::string_view name);
bool matchesStateFilter(const AlarmRecord& record, std::string_view lowerCaseFilter);

struct AlarmQueryFilter {
    std::string pathPrefix;  // "[..." compares the full path, otherwise the path inside the provider
    std::string state = "all";
    std::optional<std::int32_t> minPriority;
};

// Keeps the records that pass the filter, most urgent first, newest first
// within a priority, otherwise in their given order.
std::vector<AlarmRecord> filterAndSortAlarms(std::vector<AlarmRecord> records, const AlarmQueryFilter& filter);

}  // namespace arvane::alarms
