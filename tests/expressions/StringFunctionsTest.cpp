/*
 * Tests expressions that produce text. expandStringFunctions() reads tags straight from the
 * manager and returns the finished text, or nothing when it cannot be built; the last test goes
 * through the engine, which turns that outcome into a value and a quality. Dates are formatted and
 * parsed in the process time zone, so the fixture sets that zone to UTC and restores it
 * afterwards.
 */
#include <cstdlib>
#include <ctime>

#include "EngineTestSupport.h"
#include "expressions/StringFunctions.h"

using namespace exprtest;

namespace {

// The process time zone is UTC for these rows.
class StringFunctionsTest : public EngineTest {
protected:
    StringFunctionsTest() {
        const char* tz = std::getenv("TZ");
        // Copied into a string at once, because the pointer from getenv() may become invalid with
        // the setenv() below.
        savedTz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
        setenv("TZ", "UTC", 1);
        // Makes the C library take up the changed variable.
        tzset();
        tags->registerTagInProvider("DEFAULT", "Line1/Temp", good(21.5), false, "");
        tags->registerTagInProvider("DEFAULT", "Name", good(std::string("Pump")), false, "");
        tags->registerTagInProvider("DEFAULT", "Count", good(std::int32_t{4}), false, "");
        tags->registerTagInProvider("DEFAULT", "Flag", good(true), false, "");
    }
    ~StringFunctionsTest() override {
        if (savedTz_) {
            setenv("TZ", savedTz_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    // Empty when TZ was not set, in which case the destructor removes the variable instead of
    // setting it to an empty text.
    std::optional<std::string> savedTz_;
};

TEST_F(StringFunctionsTest, Table) {
    struct Row {
        const char* text;
        // No value means the expansion failed, which is different from a successful empty text.
        std::optional<std::string> expected;
    };
    // A start before or past the text gives an empty text, a negative length means up to the end,
    // and -0.5 is cut to 0. Case changes leave the non-ASCII bytes alone. For dateFormat, -1500 ms
    // is cut to -1 s, hence second 59. The unit name is case-sensitive: 90000 ms is 1.5 'minutes',
    // but 'Minutes' gives 90, the seconds. Ten hours add 36,000,000 ms to a toDate result.
    const std::vector<Row> rows = {
        {"concat('Temp: ', {[default]Line1/Temp})", "Temp: 21.500000"},
        {"concat('Name: ', {[DEFAULT]Name})", "Name: Pump"},
        {"concat()", ""},
        {"concat('a') + 1", ""},  // no closing parenthesis at the end: no arguments
        {"concat('a,b', 'c')", std::nullopt},
        {"toString(2/3)", "0.666667"},
        {"toString()", std::nullopt},
        {"toString({[DEFAULT]Flag})", "1.000000"},
        {"substring('abcdef', 2)", "cdef"},
        {"substring('abcdef', 2, 3)", "cde"},
        {"substring('abc', 10)", ""},
        {"substring('abc', -1)", ""},
        {"substring('abc', 1, -1)", "bc"},
        {"substring('abc', -0.5)", "abc"},
        {"uppercase('abc\xC3\xA9')", "ABC\xC3\xA9"},
        {"lowercase('ABC')", "abc"},
        {"trim('  x  ')", "x"},
        {"trim({[DEFAULT]Nope})", std::nullopt},
        {"dateFormat(0, 'yyyy-MM-dd HH:mm:ss')", "1970-01-01 00:00:00"},
        {"dateFormat(-1500, 'ss')", "59"},
        {"dateFormat(86400000, '%A')", "Friday"},
        {"dateDiff(0, 90000, 'minutes')", "1.500000"},
        {"dateDiff(0, 90000, 'Minutes')", "90.000000"},
        {"toDate('2024-03-01')", "1709251200000.000000"},
        {"toDate('2024-03-01 10:00:00')", "1709287200000.000000"},
        {"toDate('garbage')", "0.000000"},
        {"toDate('2024-03-01T10:00:00')", "0.000000"},
        {"concat(uppercase({[DEFAULT]Name}), '-', toString({[DEFAULT]Count} * 2))", "PUMP-8.000000"},
        {"concat({[DEFAULT]a}{[DEFAULT]b})", std::nullopt},
        {"concat(clampVal(1, 0, 2))", std::nullopt},
        {"concat(2^-1, ' ', pi > 3)", "0.500000 1.000000"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(expandStringFunctions(*tags, row.text), row.expected) << row.text;
    }
}

TEST_F(StringFunctionsTest, DetectionAndSplitting) {
    // Leading blanks are skipped, but the name must come first, in its exact case, with the
    // bracket directly after it.
    EXPECT_TRUE(isStringFunctionExpression("  concat('a')"));
    EXPECT_TRUE(isStringFunctionExpression("toDate(x) + 1"));
    EXPECT_FALSE(isStringFunctionExpression("Concat('a')"));
    EXPECT_FALSE(isStringFunctionExpression("concat ('a')"));
    EXPECT_FALSE(isStringFunctionExpression("1 + concat('a')"));
    // Commas inside nested brackets or braces do not split, and an empty argument between two
    // commas is kept.
    EXPECT_EQ(splitFunctionArguments("concat(a,,f(b,c),{x,y})", "concat"),
              (std::vector<std::string>{"a", "", "f(b,c)", "{x,y}"}));
    EXPECT_TRUE(splitFunctionArguments("concat(a", "concat").empty());

    std::string deep = "x";
    // Nesting 200 calls deep is refused with no value instead of being expanded.
    for (int i = 0; i < 200; ++i) deep = "concat(" + deep + ")";
    EXPECT_EQ(expandStringFunctions(*tags, deep), std::nullopt);
}

TEST_F(StringFunctionsTest, DerivedTextTagsCarryQualityAndFailures) {
    engine->registerExpression("[DEFAULT]D", "concat({[DEFAULT]Name}, ':', {[DEFAULT]A})");
    // Name is Good and A is Stale, so the text is still built but D becomes Uncertain, as with
    // numeric expressions.
    write("[DEFAULT]A", 2.0, TagQuality::Stale);
    auto d = read("[DEFAULT]D");
    EXPECT_EQ(std::get<std::string>(d.value), "Pump:2.000000");
    EXPECT_EQ(d.quality, TagQuality::Uncertain);

    engine->registerExpression("[DEFAULT]E", "concat({[DEFAULT]Nope}, {[DEFAULT]A})");
    write("[DEFAULT]A", 3.0);
    d = read("[DEFAULT]E");
    // A failed text expression writes an empty text where a numeric one writes 0.0.
    EXPECT_EQ(std::get<std::string>(d.value), "");
    EXPECT_EQ(d.quality, TagQuality::Bad);
}

}  // namespace
