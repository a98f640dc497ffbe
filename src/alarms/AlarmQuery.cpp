/*
 * Turns filter names into values and applies a query's path, state and priority filters to a list
 * of alarm records. filterAndSortAlarms lowers the state name once and matchesStateFilter compares
 * it exactly.
 */
#include "alarms/AlarmQuery.h"

#include <algorithm>

#include "core/base/Ascii.h"

namespace arvane::alarms {

namespace {

bool pathMatches(const std::string& tagPath, const std::string& prefix) {
    if (prefix.empty()) return true;
    if (tagPath.empty()) return false;
    std::string_view compared = tagPath;
    // A prefix without a provider is compared after the tag's "[...]" part, so "Area" matches
    // "[p]Area/Pump".
    if (prefix.front() != '[' && tagPath.front() == '[') {
        const auto close = tagPath.find(']');
        if (close != std::string::npos) compared.remove_prefix(close + 1);
    }
    return compared.starts_with(prefix);
}

}  // namespace

std::optional<std::int32_t> parseAlarmPriority(std::string_view name) {
    const std::string lower = core::lowerAscii(name);
    static constexpr const char* kNames[] = {"diagnostic", "low", "medium", "high", "critical"};
    // The position in the list is the priority, so "High" gives 3; reordering the names changes
    // the result.
    for (std::int32_t i = 0; i < 5; ++i)
        if (lower == kNames[i]) return i;
    return std::nullopt;
}

bool parseAlarmStateFilter(std::string_view name) {
    const std::string lower = core::lowerAscii(name);
    return lower == "all" || lower == "active" || lower == "cleared" || lower == "acknowledged" ||
           lower == "unacknowledged";
}

// Expects a lower-case name; an unknown one matches nothing. Keep the names in step with
// parseAlarmStateFilter.
bool matchesStateFilter(const AlarmRecord& record, std::string_view filter) {
    if (filter == "all") return true;
    if (filter == "active") return record.active;
    if (filter == "cleared") return !record.active;
    if (filter == "acknowledged") return record.state == AlarmState::Acknowledged;
    if (filter == "unacknowledged") return record.state == AlarmState::Unacknowledged;
    return false;
}

std::vector<AlarmRecord> filterAndSortAlarms(std::vector<AlarmRecord> records, const AlarmQueryFilter& filter) {
    const std::string state = core::lowerAscii(filter.state);
    std::erase_if(records, [&](const AlarmRecord& r) {
        if (!pathMatches(r.tagPath, filter.pathPrefix)) return true;
        if (!matchesStateFilter(r, state)) return true;
        // The minimum is inclusive: 2 keeps priorities 2 and above.
        return filter.minPriority && r.priority < *filter.minPriority;
    });
    // Highest priority first, then latest activation; full ties keep their incoming order.
    std::stable_sort(records.begin(), records.end(), [](const AlarmRecord& a, const AlarmRecord& b) {
        if (a.priority != b.priority) return a.priority > b.priority;
        return a.activeTime > b.activeTime;
    });
    return records;
}

}  // namespace arvane::alarms
