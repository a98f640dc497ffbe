/*
 * Checks the prefixed text form of tag values in both directions, the SQL that turns that text
 * into numbers for each dialect, and the helpers that find a statement's first keyword and bind
 * its named parameters. The cases are mostly tables of input and exact expected text, so a changed
 * spelling fails even where the value would still decode.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "historian/HistoryValueCodec.h"
#include "historian/SqlText.h"

namespace {

using namespace arvane::historian;

TEST(HistoryValueCodec, EncodesEachAlternativeWithItsPrefix) {
    // 9007199254740993 is 2^53 + 1, which a double cannot hold, so a detour through floating point
    // would show. One third as a float needs eight digits to read back unchanged.
    const std::vector<std::pair<TagValue, std::string>> table = {
        {true, "b:1"},
        {false, "b:0"},
        {std::int32_t{-42}, "i32:-42"},
        {std::int64_t{9007199254740993}, "i64:9007199254740993"},
        {0.1f, "f:0.1"},
        {1.0f / 3.0f, "f:0.33333334"},
        {0.1, "d:0.1"},
        {42.0, "d:42"},
        {100000.0, "d:1e+05"},
        {0.0001, "d:1e-04"},
        {-0.0, "d:-0"},
        {1e21, "d:1e+21"},
        {std::numeric_limits<double>::infinity(), "d:inf"},
        {-std::numeric_limits<double>::infinity(), "d:-inf"},
        {std::string("a:b"), "s:a:b"},
        {std::string(), "s:"},
    };
    for (const auto& [value, text] : table) {
        // The text check is what guards the sign of -0.0, since -0.0 == 0.0 holds in the
        // comparison after decoding.
        EXPECT_EQ(encodeHistoryValue(value), text);
        const auto back = decodeHistoryValue(text);
        ASSERT_TRUE(back) << text;
        EXPECT_EQ(back->index(), value.index()) << text;
        EXPECT_EQ(*back, value) << text;
    }
}

TEST(HistoryValueCodec, DecodingIsLenientWhereTheFormatAllowsAndRefusesTheRest) {
    // Trailing characters after a number are ignored, and a boolean other than the encoder's "b:1"
    // may read as false, as "b:true" does.
    EXPECT_EQ(decodeHistoryValue("i64:12abc"), TagValue{std::int64_t{12}});
    EXPECT_EQ(decodeHistoryValue("b:true"), TagValue{false});
    EXPECT_EQ(decodeHistoryValue("d:1e300"), TagValue{1e300});
    // 2147483648 is one above the int32 maximum and 1e400 is beyond a double; both are refused,
    // not clamped.
    for (const char* bad : {"i32:2147483648", "x:1", "12", "", ":1", "d:1e400", "d:abc", "i64:"}) {
        EXPECT_FALSE(decodeHistoryValue(bad)) << bad;
    }
    // NaN never equals itself, so it cannot sit in the round-trip table.
    const auto nan = decodeHistoryValue("d:-nan");
    ASSERT_TRUE(nan);
    EXPECT_TRUE(std::isnan(std::get<double>(*nan)));
}

TEST(HistoryValueCodec, SqlDecodeExpressionPerDialect) {
    // SQL substrings count from 1: after the two characters of "d:" the number starts at 3, after
    // the four of "i32:" at 5.
    EXPECT_EQ(buildValueCastSql(SqlDialect::Sqlite, "value", 3), "CAST(substr(value, 3) AS REAL)");
    EXPECT_EQ(buildValueCastSql(SqlDialect::MariaDb, "value", 3), "CAST(SUBSTRING(value, 3) AS DOUBLE)");
    EXPECT_EQ(buildValueCastSql(SqlDialect::PostgreSql, "value", 3),
              "CAST(SUBSTRING(value FROM 3) AS DOUBLE PRECISION)");
    // The nan and inf test must come first, because CASE takes the first match and 'd:inf' also
    // matches 'd:%'.
    EXPECT_EQ(buildValueDecodeSql(SqlDialect::Sqlite, "value"),
              "CASE WHEN value LIKE '%nan%' OR value LIKE '%inf%' THEN NULL WHEN value LIKE 'd:%' THEN CAST(substr(value, "
              "3) AS REAL) WHEN value LIKE 'f:%' THEN CAST(substr(value, 3) AS REAL) WHEN value LIKE 'b:%' THEN "
              "CAST(substr(value, 3) AS REAL) WHEN value LIKE 'i32:%' THEN CAST(substr(value, 5) AS REAL) WHEN value "
              "LIKE 'i64:%' THEN CAST(substr(value, 5) AS REAL) ELSE NULL END");
}

TEST(SqlText, FirstKeywordSkipsBlanksAndComments) {
    const std::vector<std::pair<std::string, std::string>> table = {
        {"  -- note\n/* block */ select 1", "SELECT"},
        {"with_x", "WITH_X"},
        {"(SELECT 1)", ""},
        {"/* SELECT never closed", ""},
        {"-- only a comment", ""},
        {"/*/ still comment */ DELETE", "DELETE"},
        {"- 1", ""},
        {"", ""},
    };
    for (const auto& [sql, keyword] : table) EXPECT_EQ(stripLeadingSqlComments(sql), keyword) << sql;
}

TEST(SqlText, NamedParametersSkipQuotesCommentsAndCasts) {
    const std::string sql = "SELECT * FROM t WHERE a = :a AND b::text = 'x :a' AND \"c:a\" = 1 -- :a\n/* :a */";
    const BoundSql plain = bindNamedParameters(sql, {{"a", 1}}, false);
    EXPECT_EQ(plain.text, "SELECT * FROM t WHERE a = ? AND b::text = 'x :a' AND \"c:a\" = 1 -- :a\n/* :a */");
    ASSERT_EQ(plain.values.size(), 1u);
    EXPECT_EQ(plain.values[0], 1);
    // Each use of a name gets its own number and its own copy of the value, so :id twice gives $1,
    // $2 and two values.
    const BoundSql numbered = bindNamedParameters("SELECT :id, :id, 'it''s :id'", {{"id", "x"}}, true);
    EXPECT_EQ(numbered.text, "SELECT $1, $2, 'it''s :id'");
    EXPECT_EQ(numbered.values.size(), 2u);
    try {
        bindNamedParameters("SELECT :missing", {}, false);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "missing value for query parameter ':missing'");
    }
}

}  // namespace
