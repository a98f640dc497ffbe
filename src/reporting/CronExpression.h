#pragma once
// Five-field cron texts (minute hour day-of-month month day-of-week): numbers,
// ranges, steps and lists only. Callers poll once a minute and ask whether
// that minute matches; there is no next-firing computation.

#include <cstdint>
#include <ctime>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace arvane::reporting {

class CronParseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct CronField {
    std::vector<std::int32_t> values;  // ascending, no duplicates; empty when `any`
    bool any = false;                  // written as a lone "*"
};

struct CronExpression {
    CronField minute;
    CronField hour;
    CronField dayOfMonth;
    CronField month;
    CronField dayOfWeek;  // 0 is Sunday; 7 is refused
    std::string text;

    // Throws CronParseError on the first problem.
    static CronExpression parse(std::string_view text);
    // `time` uses the C library's conventions (tm_mon 0-11, tm_wday 0-6).
    bool matches(const std::tm& time) const;
};

}  // namespace arvane::reporting
