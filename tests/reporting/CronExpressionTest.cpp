/*
 * Specifies the five-field cron dialect used for report schedules: minute, hour, day of month,
 * month and day of week. Parsing expands each field into a sorted list of values, or marks it as
 * unrestricted, and matching then tests a broken-down time against those fields. Malformed text is
 * refused with a CronParseError whose exact wording is part of what is checked.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <vector>

#include "reporting/CronExpression.h"

using arvane::reporting::CronExpression;
using arvane::reporting::CronParseError;

namespace {

// 2024-05-06 was a Monday; the helper fills only what matching reads.
std::tm at(int year, int month, int day, int hour, int minute) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_isdst = -1;
    // timegm reads the fields as UTC, so the machine's time zone cannot shift the hour or the day
    // on the way through gmtime_r.
    std::time_t seconds = timegm(&t);
    gmtime_r(&seconds, &t);  // fills tm_wday
    return t;
}

}  // namespace

TEST(CronExpression, FieldsExpandStepsRangesAndLists) {
    const auto e = CronExpression::parse("*/15 10-20/5 5,5,1 * 0-6/2");
    // A star with a step is a real restriction, so it is expanded and does not set the any flag.
    EXPECT_EQ(e.minute.values, (std::vector<std::int32_t>{0, 15, 30, 45}));
    EXPECT_FALSE(e.minute.any);
    EXPECT_EQ(e.hour.values, (std::vector<std::int32_t>{10, 15, 20}));
    // Lists come out sorted and without duplicates.
    EXPECT_EQ(e.dayOfMonth.values, (std::vector<std::int32_t>{1, 5}));
    EXPECT_TRUE(e.month.any);
    // An unrestricted field has no values at all, so a matcher must look at the flag first or it
    // would never match.
    EXPECT_TRUE(e.month.values.empty());
    EXPECT_EQ(e.dayOfWeek.values, (std::vector<std::int32_t>{0, 2, 4, 6}));
    // A single start with a step runs to the end of the field: 5, 25, 45, with 65 past the limit
    // of 59.
    EXPECT_EQ(CronExpression::parse("5/20 * * * *").minute.values, (std::vector<std::int32_t>{5, 25, 45}));
    const auto starInList = CronExpression::parse("*,5 * * * *");
    // The flag is set for a lone star only; inside a list the star expands to all 60 minutes,
    // which matches the same times.
    EXPECT_FALSE(starInList.minute.any);
    EXPECT_EQ(starInList.minute.values.size(), 60u);
}

TEST(CronExpression, SpacesSeparateFieldsAndTheTextIsKept) {
    const auto e = CronExpression::parse("  0  8 * *   1 ");
    EXPECT_EQ(e.text, "  0  8 * *   1 ");
    EXPECT_EQ(e.hour.values, (std::vector<std::int32_t>{8}));
    EXPECT_THROW(CronExpression::parse("0\t8 * * 1"), CronParseError);  // a tab is not a separator
}

TEST(CronExpression, Matching) {
    const auto weekly = CronExpression::parse("0 8 * * 1");
    EXPECT_TRUE(weekly.matches(at(2024, 5, 6, 8, 0)));
    EXPECT_FALSE(weekly.matches(at(2024, 5, 6, 8, 1)));
    EXPECT_FALSE(weekly.matches(at(2024, 5, 7, 8, 0)));
    // Many cron implementations accept either day field when both are restricted. Here both must
    // hold, so the 13th matches only when it is a Friday.
    const auto friday13 = CronExpression::parse("0 0 13 * 5");
    EXPECT_TRUE(friday13.matches(at(2024, 9, 13, 0, 0)));
    EXPECT_FALSE(friday13.matches(at(2024, 8, 13, 0, 0)));  // a Tuesday: both day fields must hold
    EXPECT_FALSE(friday13.matches(at(2024, 9, 20, 0, 0)));
    // Each field is checked against its own range, so a date that cannot occur still parses and
    // simply never matches.
    const auto never = CronExpression::parse("* * 31 2 *");
    for (int day = 1; day <= 29; ++day) EXPECT_FALSE(never.matches(at(2024, 2, day, 12, 0)));
    EXPECT_TRUE(CronExpression::parse("* * * 12 *").matches(at(2024, 12, 1, 0, 0)));  // month is tm_mon + 1
}

TEST(CronExpression, RefusalsSayWhatIsWrong) {
    // A range that runs backwards is reported as out of bounds, and the step is cut off before the
    // range is checked, so '70/5' names just '70'. A number too large for the integer type is an
    // invalid value instead. Sunday is 0 alone: 7 and day names are refused.
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"0 8 * *", "[CronExpression] Expected 5 fields, got 4 in '0 8 * *'"},
        {"", "[CronExpression] Expected 5 fields, got 0 in ''"},
        {"* * * * * *", "[CronExpression] Expected 5 fields, got 6 in '* * * * * *'"},
        {"0 8 * * 7", "[CronExpression] Range out of bounds in '7' (field range 0-6)"},
        {"60 * * * *", "[CronExpression] Range out of bounds in '60' (field range 0-59)"},
        {"5-1 * * * *", "[CronExpression] Range out of bounds in '5-1' (field range 0-59)"},
        {"70/5 * * * *", "[CronExpression] Range out of bounds in '70' (field range 0-59)"},
        {"* * 0 * *", "[CronExpression] Range out of bounds in '0' (field range 1-31)"},
        {"*/0 * * * *", "[CronExpression] Invalid step value in '*/0'"},
        {"1-5/2/3 * * * *", "[CronExpression] Invalid step value in '1-5/2/3'"},
        {"*/-1 * * * *", "[CronExpression] Invalid step value in '*/-1'"},
        {"/5 * * * *", "[CronExpression] Invalid value ''"},
        {"1,,2 * * * *", "[CronExpression] Invalid value ''"},
        {"1, * * * *", "[CronExpression] Invalid value ''"},
        {"*-5 * * * *", "[CronExpression] Invalid range in '*-5'"},
        {"-5 * * * *", "[CronExpression] Invalid range in '-5'"},
        {"* * * * MON", "[CronExpression] Invalid value 'MON'"},
        {"+5 * * * *", "[CronExpression] Invalid value '+5'"},
        {"99999999999 * * * *", "[CronExpression] Invalid value '99999999999'"},
        {"@daily * * * *", "[CronExpression] Invalid value '@daily'"},
        {"? * * * *", "[CronExpression] Invalid value '?'"},
    };
    for (const auto& [text, message] : cases) {
        try {
            CronExpression::parse(text);
            // Reached when parse returns normally. It records a failure without ending the loop,
            // so the remaining cases still run.
            ADD_FAILURE() << "accepted: '" << text << "'";
        } catch (const CronParseError& e) {
            EXPECT_EQ(std::string(e.what()), message) << "for '" << text << "'";
        }
    }
}
