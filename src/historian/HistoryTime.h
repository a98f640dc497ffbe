#pragma once

#include <optional>
#include <string_view>

#include "historian/HistoryTypes.h"

namespace date {
class time_zone;
}

namespace arvane::historian {

// Midnight at the start of the local day (or the first day of the local
// month) of `time`. In a day whose midnight is skipped by a clock change, the
// instant of the change; when midnight occurs twice, the earlier one. Without
// a zone the machine's local zone is used; when the time-zone database
// cannot be used the answer is in UTC and `fellBack` is set.
TimePoint startOfLocalDay(TimePoint time, bool* fellBack = nullptr, const date::time_zone* zone = nullptr);
TimePoint startOfLocalMonth(TimePoint time, bool* fellBack = nullptr, const date::time_zone* zone = nullptr);

// A history time text: whole milliseconds since the epoch ("-1000" is one
// second before it), clamped to what nanoseconds can hold, or a UTC time in
// whole seconds such as 2024-05-01T06:30:00Z (anything after the Z ignored).
// Times before 1970 read like any other.
std::optional<TimePoint> parseHistoryTime(std::string_view text);

}  // namespace arvane::historian
