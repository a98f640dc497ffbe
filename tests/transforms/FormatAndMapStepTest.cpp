/*
 * Checks the format and map steps of the transforms, along with the date pattern functions beneath
 * them. Most tests walk a table of pattern or condition, input and expected result, and name the
 * failing row in the message. Two small wrappers call the steps: `format` turns results and errors
 * into text, while `map` returns the JSON value and lets errors through.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

#include "transforms/DatePattern.h"
#include "transforms/FormatStep.h"
#include "transforms/LangValue.h"
#include "transforms/MapStep.h"

namespace arvane::transforms {
namespace {

using nlohmann::json;

// Returns the result as JSON text, so an expected string carries its quotes and null reads as
// null. A LangError becomes "code: message", which lets one table hold both results and failures.
std::string format(const std::string& pattern, const json& input, const std::string& tz = "UTC") {
    try {
        return applyFormatStep(FormatTransformConfig{pattern}, input, tz).dump();
    } catch (const LangError& e) {
        return e.code + ": " + e.message;
    }
}

TEST(DatePatterns, LettersRunsAndQuotes) {
    struct Case {
        const char* pattern;
        double t;
        const char* zone;
        const char* expected;
    };
    // Times are milliseconds since 1970. 1700000000000 is 22:13 UTC and, with Berlin an hour ahead
    // in November, 23:13 there; -1 must fall on the previous day and not at a negative time.
    // Letter runs set a minimum width: SS prints 123 in full, yyyyy pads to 02023, while yy keeps
    // the last two digits. Unknown letters are copied, and an unclosed quote runs to the end.
    const Case cases[] = {
        {"yyyy-MM-dd HH:mm:ss.SSS", 0, "UTC", "1970-01-01 00:00:00.000"},
        {"EEE, d MMM yy h a", 0, "UTC", "Thu, 1 Jan 70 12 AM"},
        {"EEEE", 0, "UTC", "Thursday"},
        {"'at' HH'h'", 0, "UTC", "at 00h"},
        {"''", 0, "UTC", "'"},
        {"'it''s' H", 0, "UTC", "it's 0"},
        {"'open", 0, "UTC", "open"},
        {"H'", 0, "UTC", "0"},
        {"YYYY T Z", 0, "UTC", "YYYY T Z"},
        {"yyyy-MM-dd HH:mm", 1700000000000, "Europe/Berlin", "2023-11-14 23:13"},
        {"yyyy-MM-dd HH:mm", 1700000000000, "UTC", "2023-11-14 22:13"},
        {"S|SSS", 5, "UTC", "5|005"},
        {"SS", 123, "UTC", "123"},
        {"y yyy yyyy yyyyy yy", 1700000000000, "UTC", "2023 2023 2023 02023 23"},
        {"M MM MMM MMMM", 1710000000000, "UTC", "3 03 Mar March"},
        {"h H a", 43200000, "UTC", "12 12 PM"},
        {"yyyy-MM-dd HH:mm:ss.SSS", -1, "UTC", "1969-12-31 23:59:59.999"},
        {"yyyy-MM-dd", 1700000000000, "No/Such_Zone", nullptr},
        {"HH:mm", 1700000000000, "../../etc/passwd", nullptr},
    };
    for (const auto& c : cases) {
        const auto text = formatDatePattern(c.pattern, c.zone, c.t);
        // Ends the test on an empty result, which the lines below would otherwise dereference.
        ASSERT_TRUE(text) << c.pattern;
        if (c.expected) EXPECT_EQ(*text, c.expected) << c.pattern;
        else EXPECT_EQ(*text, *formatDatePattern(c.pattern, "", c.t)) << "unknown zones fall back to the machine's";
    }
    // The range ends at 8.64e15 ms, 100 million days either side of 1970: 9e15 lies outside and
    // gives nothing, while -8.64e15 is still accepted.
    EXPECT_FALSE(formatDatePattern("yyyy", "UTC", 9e15));
    EXPECT_FALSE(dateParts("UTC", std::nan("")));
    const auto far = dateParts("UTC", -8.64e15);
    ASSERT_TRUE(far);
    EXPECT_EQ(far->year, -271821);
    // The sign does not count towards the width of 3.
    EXPECT_EQ(padNumber(-5, 3), "-005");
}

TEST(FormatStep, NumberPatterns) {
    struct Case {
        const char* pattern;
        json input;
        const char* expected;
    };
    // Ties go to the even digit: 0.125 gives 0.12 and 0.375 gives 0.38. 2.675 is no tie, as the
    // nearest double lies slightly below it, hence 2.67. A value rounded to zero loses its minus
    // sign. In "##0.##E0" the exponent moves in steps of three, and 999999 becomes 999.999, which
    // rounds to 1000E3 without a new exponent, whereas 9.99 under "0.0E0" does move on to 1.0E1.
    const Case cases[] = {
        {"#,##0.00", 1234567.891, "\"1,234,567.89\""},
        {"#,##0.00", -1234.5, "\"-1,234.50\""},
        {"0.00", 0.125, "\"0.12\""},
        {"0.00", 0.375, "\"0.38\""},
        {"0.00", 2.675, "\"2.67\""},
        {"0", 2.5, "\"2\""},
        {"0", 3.5, "\"4\""},
        {"#.##", 0.5, "\".5\""},
        {"#.##", 0, "\"0\""},
        {"0.###", 3.14159, "\"3.142\""},
        {"0000", 42, "\"0042\""},
        {"0.00", -0.001, "\"0.00\""},
        {"#,##0.###", -0.0005, "\"-0.001\""},
        {"0.00%", 0.1234, "\"12.34%\""},
        {"0\xE2\x80\xB0", 0.5, "\"500\xE2\x80\xB0\""},
        {"'#'0", 5, "\"#5\""},
        {"0.00 kg", 12.5, "\"12.50 kg\""},
        {"$#,##0.00;($#,##0.00)", -1234.5, "\"($1,234.50)\""},
        {"$#,##0.00", -1234.5, "\"-$1,234.50\""},
        {"0.00;", -5, "\"5.00\""},
        {"#,##,###", 1234567, "\"1,234,567\""},
        {"00.0E0", 12345, "\"12.3E3\""},
        {"0.0E00", 0.000123, "\"1.2E-04\""},
        {"0.0E0", 0, "\"0.0E0\""},
        {"0.0E0", 9.99, "\"1.0E1\""},
        {"##0.##E0", 12345, "\"12.35E3\""},
        {"##0.##E0", 999999, "\"1000E3\""},
        {"Total: 0", 7, "\"Total: 7\""},
        {"0.0", "12.25", "\"12.2\""},
        {"0.0", "soon", "\"soon\""},
        {"0.0", nullptr, "null"},
        {"0.0", true, "true"},
        {"foo", 5, "E_FORMAT: format pattern \"foo\" has no digit placeholder (0 or #)"},
        {"foo", "hello", "\"hello\""},
        {"abc", 5, "\"AMbc\""},
        {"  ", 5, "5"},
    };
    for (const auto& c : cases) EXPECT_EQ(format(c.pattern, c.input), c.expected) << c.pattern << " " << c.input;
    // The result is a string, since JSON has no infinite number and dump() would write one as
    // null.
    const auto pinf = applyFormatStep(FormatTransformConfig{"#,##0.0"}, std::numeric_limits<double>::infinity(), "UTC");
    EXPECT_EQ(pinf, "Infinity");
}

TEST(FormatStep, DatePatternsChosenByLetters) {
    EXPECT_EQ(format("yyyy-MM-dd", 0), "\"1970-01-01\"");
    EXPECT_EQ(format("dd.MM.yyyy HH:mm", 1700000000000.0, "Europe/Berlin"), "\"14.11.2023 23:13\"");
    // Without 0 or # the date letters decide: 'a' turns into AM at midnight and the other letters
    // stay.
    EXPECT_EQ(format("Total", 0), "\"TotAMl\"");
    // Outside the date range, so the input comes back unformatted.
    EXPECT_EQ(format("yyyy", 9e15), "9e+15");
    EXPECT_EQ(format("yyyy", "1700000000000"), "\"2023\"");
}

json map(const MapTransformConfig& config, const json& input) { return applyMapStep(config, input, "UTC"); }

TEST(MapStep, ConditionKinds) {
    // The flag after "Off" turns the default on, so unmatched input, null included, gives "Off".
    // Conditions compare by value: true matches "1" and the text "2.0" matches "2".
    MapTransformConfig numbers{{{"1", "One"}, {"2", "Two"}}, "Off", true, "value"};
    EXPECT_EQ(map(numbers, 2), "Two");
    EXPECT_EQ(map(numbers, true), "One");
    EXPECT_EQ(map(numbers, "2.0"), "Two");
    EXPECT_EQ(map(numbers, 3), "Off");
    EXPECT_EQ(map(numbers, nullptr), "Off");

    struct Case {
        const char* condition;
        json input;
        bool holds;
    };
    // Plain words match regardless of case, but spaces in the input count: "true " fails. The
    // condition itself is trimmed, so " 0x10 " is 16. Null matches the word null and neither 0 nor
    // an empty condition. Others, like value > 10, are evaluated as expressions on the input.
    const Case cases[] = {
        {"TRUE", true, true},        {"TRUE", 1, true},           {"TRUE", "True", true},      {"TRUE", "true ", false},
        {"false", 0, true},          {"null", nullptr, true},     {"null", 0, false},          {"0", nullptr, false},
        {"running", "RUNNING", true}, {"'running'", "running", true}, {"'a b'", "a b", true},  {"\"x\\\"y\"", "x\"y", true},
        {"value > 10", 11, true},     {"value > 10", 3, false},    {" 0x10 ", 16, true},       {"", nullptr, false},
        {"$state_1", "$STATE_1", true}, {"'5'", 5, true},          {"value", true, true},
    };
    for (const auto& c : cases) {
        // With the default off, a miss returns the input itself, and no input here is "hit", so
        // the comparison tells a match from a miss.
        MapTransformConfig config{{{c.condition, "hit"}}, {}, false, "value"};
        EXPECT_EQ(map(config, c.input) == "hit", c.holds) << c.condition << " / " << c.input;
    }
}

TEST(MapStep, FailuresAndPassThrough) {
    const auto error = [](const std::string& condition, const json& input) {
        try {
            map(MapTransformConfig{{{condition, "x"}}, {}, false, "value"}, input);
            return std::string("no error");
        } catch (const LangError& e) {
            return e.code + ": " + e.message;
        }
    };
    EXPECT_EQ(error(" value + 1 ", 1), "E_MAP_COND: map condition must be true or false: value + 1");
    // The number 1 is not taken as true here: an expression has to yield a real boolean.
    EXPECT_EQ(error("value", 1), "E_MAP_COND: map condition must be true or false: value");
    EXPECT_EQ(error("and", 1), "E_SYNTAX: unknown name 'and' (column 1); the transform input is value");
    // No condition matches and the default is off, so arrays and numbers pass through unchanged.
    const MapTransformConfig none{{{"1", "x"}}, {}, false, "value"};
    EXPECT_EQ(map(none, json::array({1})), json::array({1}));
    EXPECT_EQ(map(none, 2.5), 2.5);
}

TEST(MapStep, OutputTexts) {
    struct Case {
        const char* text;
        json expected;
    };
    // Numeric texts become numbers, with spaces around them ignored, while " a word " keeps its
    // spaces. 1e3 becomes the integer 1000; 8999999999999999 is still an integer, but 9e15 is a
    // floating-point number.
    const Case cases[] = {{"42", 42},          {"1e3", 1000},         {"0x10", 16},        {"2.5", 2.5},
                          {"TRUE", true},      {"Infinity", "Infinity"}, {"null", "null"}, {" a word ", " a word "},
                          {" 42 ", 42},        {"9e15", 9e15},        {"8999999999999999", 8999999999999999LL}};
    for (const auto& c : cases) {
        const json out = mapOutputValue(c.text);
        EXPECT_EQ(out, c.expected) << c.text;
        // JSON equality treats 42 and 42.0 as equal, so the type is compared separately to tell
        // integers from floating-point results.
        EXPECT_EQ(out.type(), c.expected.type()) << c.text;
    }
}

}  // namespace
}  // namespace arvane::transforms
