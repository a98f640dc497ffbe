/*
 * Checks how history time text becomes nanosecond timestamps, and how a timestamp is cut back to
 * the start of its local day or month. Zones are looked up by name and passed in, so the machine's
 * own zone does not decide the results.
 */
#include <date/tz.h>
#include <gtest/gtest.h>

#include "HistoryTestTime.h"
#include "historian/HistoryTime.h"

namespace {

using namespace arvane::historian;

using kordo::historian_test::S;

TEST(HistoryTime, ParsesMillisecondsAndUtcTextIncludingTimesBefore1970) {
    // Digits count as milliseconds and must fit 64 bits; 99999999999999999 does, but exceeds the
    // nanosecond range and is clamped to the last whole millisecond.
    const std::vector<std::pair<std::string, std::optional<TimePoint>>> table = {
        {"0", 0},
        {"-1000", -S},
        {"1700000000000", 1700000000 * S},
        {" +5", 5000000},
        {"99999999999999999", 9223372036854LL * 1000000},
        {"-99999999999999999", -9223372036854LL * 1000000},
        {"2024-05-01T06:30:00Z", 1714545000 * S},
        {"2024-05-01T06:30:00Zjunk", 1714545000 * S},
        {"1969-12-31T23:59:59Z", -S},
        {"1900-01-01T00:00:00Z", -2208988800LL * S},
        {"", std::nullopt},
        {"1e3", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"2023-11-14T22:13:20.5Z", std::nullopt},
        {"2024-05-01T06:30:00", std::nullopt},
        {"2024-13-01T06:30:00Z", std::nullopt},
        {"yesterday", std::nullopt},
    };
    for (const auto& [text, expected] : table) EXPECT_EQ(parseHistoryTime(text), expected) << text;
}

TEST(HistoryTime, LocalDayAndMonthStartFollowTheZone) {
    const date::time_zone* utc = date::locate_zone("UTC");
    const date::time_zone* berlin = date::locate_zone("Europe/Berlin");
    // Starts as true so that the check below proves the call cleared it.
    bool fellBack = true;
    // 2024-03-15T10:00:00Z
    const TimePoint t = 1710496800 * S;
    EXPECT_EQ(startOfLocalDay(t, &fellBack, utc), 1710460800 * S);
    EXPECT_FALSE(fellBack);
    // Berlin is at +01:00 in March, so its midnight is 23:00 UTC the day before, one hour earlier.
    EXPECT_EQ(startOfLocalDay(t, nullptr, berlin), (1710460800 - 3600) * S);
    EXPECT_EQ(startOfLocalMonth(t, nullptr, berlin), (1709247600) * S);  // 2024-03-01T00:00+01:00
    // Before 1970: 1969-07-20T20:17:00Z
    EXPECT_EQ(startOfLocalDay(-14182980 * S, nullptr, utc), -14256000 * S);
    // July 1 lies 184 days before 1970: 184 * 86400 = 15897600.
    EXPECT_EQ(startOfLocalMonth(-14182980 * S, nullptr, utc), -15897600 * S);
    // Sao Paulo skipped from 00:00 to 01:00 on 2018-11-04: the day starts at the change.
    const date::time_zone* saoPaulo = date::locate_zone("America/Sao_Paulo");
    const TimePoint noon = 1541343600 * S;  // 2018-11-04T15:00:00Z, early afternoon local
    EXPECT_EQ(startOfLocalDay(noon, nullptr, saoPaulo), 1541300400 * S);  // 2018-11-04T03:00:00Z
}

}  // namespace
