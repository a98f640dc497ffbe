#pragma once
// Calendar fields and pattern text of epoch-millisecond timestamps in IANA
// time zones. Zone names are looked up in the time-zone database; an unknown
// or empty name means the machine's zone (UTC when that is unknown).

#include <cstdint>
#include <optional>
#include <string>

namespace arvane::transforms {

struct DateParts {
    std::int32_t year = 1970;
    std::int32_t month = 1;
    std::int32_t day = 1;
    std::int32_t hour = 0;
    std::int32_t minute = 0;
    std::int32_t second = 0;
    std::int32_t millisecond = 0;
    std::int32_t weekday = 4;  // 0 Sunday
};

// Nothing for NaN, infinities and |t| > 8.64e15.
std::optional<DateParts> dateParts(const std::string& timeZone, double epochMs);
// Letters y M d H h m s S a E; apostrophes quote.
std::optional<std::string> formatDatePattern(const std::string& pattern, const std::string& timeZone,
                                             double epochMs);
std::string padNumber(std::int64_t value, unsigned width);

}  // namespace arvane::transforms
