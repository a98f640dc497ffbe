/*
 * Checks the transform expression language from source text to result, comparing each outcome with
 * an exact string. Most tests feed rows of expression, input and expected text to runTable, which
 * goes through evalText, so a value shows up as compact JSON and a LangError as its code and
 * message. NaN and infinities go through evalNumberText instead. The compile cache and the builtin
 * table are tested directly, and the text limits are tested both with chosen rows and with a sweep
 * over the whole table. Error wording, columns and byte limits are part of what is pinned, so
 * changing a message in the evaluator means changing rows here.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "LangTestSupport.h"
#include "transforms/Builtins.h"
#include "transforms/LangCompiler.h"

namespace arvane::transforms {
namespace {

using kordo::testsupport::evalNumberText;
using kordo::testsupport::evalText;

// One row of a table: the input is what the expression sees as value, and nullptr makes it JSON
// null. The expected text is JSON, so a string result needs its own escaped quotes, as in "\"51\""
// for the text 51.
struct Case {
    const char* expression;
    nlohmann::json input;
    const char* expected;
};

// EXPECT_EQ lets the remaining rows run after a mismatch, and the streamed expression tells which
// row failed. Rows run in evalText's default zone, UTC, so tests for other zones call evalText
// themselves.
void runTable(std::initializer_list<Case> cases) {
    for (const auto& c : cases) EXPECT_EQ(evalText(c.expression, c.input), c.expected) << c.expression;
}

TEST(TransformLanguage, CompileErrorsCarryCodeMessageAndColumn) {
    // Columns count from 1, and the end of the text is one past its last character, so "(1"
    // reports column 3. Numbers in messages are printed from their value and not their spelling:
    // "1.5.5" reads 1.5, then .5 at column 4, shown as 0.5, and 0x10 is shown as 16. Function
    // names are reported in lower case, whatever the case they were written in.
    runTable({
        {"", nullptr, "E_SYNTAX: expression is empty"},
        {"   ", nullptr, "E_SYNTAX: expression is empty"},
        {"Value", nullptr, "E_SYNTAX: unknown name 'Value' (column 1); the transform input is value"},
        {"tag", nullptr, "E_SYNTAX: unknown name 'tag' (column 1); the transform input is value"},
        {"Abs(1, 2)", nullptr, "E_ARGS: abs takes 1 argument(s), got 2"},
        {"min()", nullptr, "E_ARGS: min takes at least 1 argument(s), got 0"},
        {"substring('a')", nullptr, "E_ARGS: substring takes 2 to 3 argument(s), got 1"},
        {"1 + nope(2)", nullptr, "E_FUNC: unknown function 'nope' (column 5)"},
        {"TAG('x')", nullptr, "E_REF: references are not available inside a transform; use value"},
        {"{Tank/Level} + 1", nullptr, "E_REF: references are not available inside a transform; use value"},
        {"2 ^ 3", nullptr, "E_SYNTAX: use ** or pow() (column 3)"},
        {"value = 1", nullptr, "E_SYNTAX: unexpected '=' (column 7)"},
        {"'abc", nullptr, "E_SYNTAX: unterminated string (column 1)"},
        {"1 + 'ab\\", nullptr, "E_SYNTAX: unterminated string (column 5)"},
        {"1.5.5", nullptr, "E_SYNTAX: unexpected '0.5' (column 4)"},
        {"1 2", nullptr, "E_SYNTAX: unexpected '2' (column 3)"},
        {"1 0x10", nullptr, "E_SYNTAX: unexpected '16' (column 3)"},
        {"12ab", nullptr, "E_SYNTAX: bad number (column 1)"},
        {"1e", nullptr, "E_SYNTAX: bad number (column 1)"},
        {"0x1g", nullptr, "E_SYNTAX: bad number (column 1)"},
        {"0x", nullptr, "E_SYNTAX: bad hex number (column 1)"},
        {"(1", nullptr, "E_SYNTAX: expected ')' but found 'end of expression' (column 3)"},
        {"abs(1,)", nullptr, "E_SYNTAX: unexpected ')' (column 7)"},
        {"and", nullptr, "E_SYNTAX: unknown name 'and' (column 1); the transform input is value"},
        {"1 ? 2", nullptr, "E_SYNTAX: expected ':' but found 'end of expression' (column 6)"},
    });
}

// The figures fit a parenthesis pair costing two levels and a prefix minus one: 99 pairs and 198
// minuses pass, one more of either fails. 198 is even, so the signs cancel and the result is 1.
TEST(TransformLanguage, NestingLimitCountsParenthesesAndPrefixes) {
    const auto nested = [](int pairs) { return std::string(pairs, '(') + "1" + std::string(pairs, ')'); };
    EXPECT_EQ(evalText(nested(99)), "1");
    EXPECT_EQ(evalText(nested(100)), "E_SYNTAX: expression is nested too deeply");
    EXPECT_EQ(evalText(std::string(198, '-') + "1"), "1");
    EXPECT_EQ(evalText(std::string(199, '-') + "1"), "E_SYNTAX: expression is nested too deeply");
}

// The first text is 1 + 4000 * 2 = 8001 bytes and the second 4 + 800 * 10 = 8004, both under the
// 8192 limit. They also show that a long flat chain of operators does not use up the nesting
// limit.
TEST(TransformLanguage, LongTextsHaveABound) {
    std::string text = "0";
    for (int i = 0; i < 4000; ++i) text += "+1";
    EXPECT_EQ(evalText(text), "4000");
    std::string words = "true";
    for (int i = 0; i < 800; ++i) words += " and value";
    EXPECT_EQ(evalText(words, true), "true");
    // Blank text would otherwise be reported as empty, so this row also pins that the length is
    // checked first.
    EXPECT_EQ(evalText(std::string(8193, ' ')), "E_SYNTAX: expression is longer than 8192 bytes");
    // 8190 letters and two quotes make exactly 8192 bytes, the longest text accepted.
    EXPECT_EQ(evalText("'" + std::string(8190, 'x') + "'"), '"' + std::string(8190, 'x') + '"');
}

TEST(TransformLanguage, GrammarPrecedenceAndAssociativity) {
    // Power binds tighter than a minus on its left, so -2 ** 2 is -(2 ** 2), yet it accepts a
    // signed exponent. It groups from the right: 2 ** 3 ** 2 is 2 ** 9 = 512, while 10 - 2 - 3
    // groups from the left. Comparisons bind tighter than ==, so 1 < 2 == 3 < 4 compares true with
    // true. Keywords and literals ignore case.
    runTable({
        {"-2 ** 2", nullptr, "-4"},
        {"2 ** -1", nullptr, "0.5"},
        {"2 ** 3 ** 2", nullptr, "512"},
        {"1 < 2 == 3 < 4", nullptr, "true"},
        {"value ? 1 : false ? 2 : 3", 0, "3"},
        {"value > 1 and value < 5 or value == 9", 9, "true"},
        {"value > 1 AND value < 5 Or value == 9", 3, "true"},
        {"NOT value", false, "true"},
        {"TRUE == true", nullptr, "true"},
        {"Null", nullptr, "null"},
        {"10 - 2 - 3", nullptr, "5"},
        {"2 * 3 + 4 * 5", nullptr, "26"},
        {"'it\\'s' + \"\\n\\t\"", nullptr, "\"it's\\n\\t\""},
        {"1e5 + 0X1f", nullptr, "100031"},
    });
}

TEST(TransformLanguage, OperatorsCoerceLikeTheBindingsExpect) {
    // With a string on either side + joins text and null adds nothing; otherwise null makes the
    // arithmetic result null. Two strings compare as text, so '10' < '9' holds, but '10' < 9
    // compares numbers. The 1 / 0 operands prove that &&, || and ?: leave the unused side
    // unevaluated. The 9e+15 form comes from the JSON writer; number text would write it out in
    // full.
    runTable({
        {"value + 1", 5, "6"},
        {"value + '1'", 5, "\"51\""},
        {"'a' + null", nullptr, "\"a\""},
        {"null + 1", nullptr, "null"},
        {"true + true", nullptr, "2"},
        {"'10' - 1", nullptr, "9"},
        {"'abc' * 2", nullptr, "E_TYPE: cannot use \"abc\" as a number"},
        {"'x' - 'y'", nullptr, "E_TYPE: cannot use \"x\" as a number"},
        {"null * 2", nullptr, "null"},
        {"5 / 0", nullptr, "E_DIV0: division by zero"},
        {"5 % -0", nullptr, "E_DIV0: remainder by zero"},
        {"-7 % 3", nullptr, "-1"},
        {"-null", nullptr, "null"},
        {"-false", nullptr, "0"},
        {"-'x'", nullptr, "E_TYPE: cannot use \"x\" as a number"},
        {"'10' < '9'", nullptr, "true"},
        {"'10' < 9", nullptr, "false"},
        {"true > false", nullptr, "false"},
        {"null < 1", nullptr, "false"},
        {"'1e3' == 1000", nullptr, "true"},
        {"'abc' == 0", nullptr, "false"},
        {"true == 1", nullptr, "true"},
        {"true == '1'", nullptr, "false"},
        {"null == null", nullptr, "true"},
        {"null != 0", nullptr, "true"},
        {"!0 and !'' and !null", nullptr, "true"},
        {"0 || ''", nullptr, "false"},
        {"'x' && 2", nullptr, "true"},
        {"false && 1 / 0", nullptr, "false"},
        {"true || 1 / 0", nullptr, "true"},
        {"value ? 1 : 1 / 0", 1, "1"},
        {"value + ''", nlohmann::json{{"a", 1}}, "\"{\\\"a\\\":1}\""},
        {"value * 1.5", 2, "3"},
        {"value / 4", 10, "2.5"},
        {"9e15 + 0", nullptr, "9e+15"},
    });
    // All 17 significant digits are needed here for the text to read back as the same double.
    EXPECT_EQ(evalNumberText("2 ** 0.5"), "1.4142135623730951");
    // JSON has no NaN, so this row needs the number's own text form.
    EXPECT_EQ(evalNumberText("sqrt(-1) + 1"), "NaN");
}

TEST(TransformLanguage, NumberTextFollowsJavaScript) {
    struct Num {
        const char* expression;
        const char* text;
    };
    // The rows sit on both sides of the switches to exponent form: 1e20 is written out and 1e21 is
    // not, 0.000001 is written out and 1.5e-7 is not. Negative zero loses its sign, and literals
    // too large for a double become infinities.
    const Num cases[] = {{"0.1 + 0.2", "0.30000000000000004"}, {"1e21", "1e+21"}, {"1e20", "100000000000000000000"},
                         {"0.000001", "0.000001"}, {"1.5e-7", "1.5e-7"}, {"1 / 3", "0.3333333333333333"},
                         {"123.456", "123.456"}, {"-0", "0"}, {"1e999", "Infinity"}, {"-1e999", "-Infinity"}};
    // Wrapping in toString makes the result a string, which is why quotes are added to the
    // expected text. It also lets the infinities pass through JSON unchanged.
    for (const auto& c : cases) EXPECT_EQ(evalText("toString(" + std::string(c.expression) + ")"), '"' + std::string(c.text) + '"') << c.expression;
}

// Pointer equality stands for a cache hit. The variable first stays in scope during the loop, so
// its address cannot be reused by the recompiled expression, and the later inequality really means
// a new object.
TEST(TransformLanguage, CompileCacheSharesAndEmptiesAsAWhole) {
    const auto first = compileExpression("value * 1234567");
    EXPECT_EQ(first.get(), compileExpression("value * 1234567").get());
    // Each number gives a different text and so a new entry; 1030 of them are enough to push the
    // first expression out.
    for (int i = 0; i < 1030; ++i) compileExpression("value + " + std::to_string(i));
    EXPECT_NE(first.get(), compileExpression("value * 1234567").get());
    // A failed compile is returned with its error stored, not thrown, and it is cached like a good
    // one: the last check gets the same object back.
    const auto broken = compileExpression("1 +");
    ASSERT_TRUE(broken->error);
    EXPECT_EQ(broken->error->code, "E_SYNTAX");
    EXPECT_EQ(broken.get(), compileExpression("1 +").get());
}

TEST(TransformBuiltins, TableHasSixtyFourEntriesInOrder) {
    const auto table = builtinTable();
    // A fatal check, since the lines below index into the table. Positions 21 and 35 pin the order
    // between the two ends, so inserting an entry anywhere but after the last shifts at least one
    // of them.
    ASSERT_EQ(table.size(), 64u);
    EXPECT_EQ(table.front().name, "abs");
    EXPECT_EQ(table[21].name, "if");
    EXPECT_EQ(table[35].name, "substring");
    EXPECT_EQ(table.back().name, "dateDiff");
}

TEST(TransformBuiltins, NumericFunctions) {
    // Halves round away from zero, so round(-2.5) is -3. roundDec(1.005, 2) must give 1.01
    // although the nearest double lies just below 1.005. Its decimals are checked before the
    // number, so 'x' with 101 is E_ARGS, and pow reports its second argument first. clamp applies
    // the upper bound last: (5, 10, 0) goes to 10, then 0. Bit functions wrap to 32 signed bits,
    // so 4294967301 = 2^32 + 5 acts as 5, but shift counts do not wrap: 1 shifted by 32 is 0, and
    // -8 shifted right by 40 keeps its sign as -1.
    runTable({
        {"ROUND(2.5)", nullptr, "3"},
        {"abs(null)", nullptr, "null"},
        {"round(null)", nullptr, "null"},
        {"pow(2, null)", nullptr, "null"},
        {"round(-0.5)", nullptr, "-1"},
        {"round(-2.5)", nullptr, "-3"},
        {"trunc(-0.7)", nullptr, "0"},
        {"floor(-0.5)", nullptr, "-1"},
        {"sign(-0)", nullptr, "0"},
        {"sign(-3)", nullptr, "-1"},
        {"roundDec(1.23, 101)", nullptr, "E_ARGS: roundDec decimals must be 0 to 100"},
        {"roundDec(1.23, -1)", nullptr, "E_ARGS: roundDec decimals must be 0 to 100"},
        {"roundDec('x', 101)", nullptr, "E_ARGS: roundDec decimals must be 0 to 100"},
        {"roundDec(1.23, 2.9)", nullptr, "1.23"},
        {"roundDec(1.005, 2)", nullptr, "1.01"},
        {"roundDec(2.5, 0)", nullptr, "3"},
        {"roundDec(-2.5, 0)", nullptr, "-3"},
        {"roundDec(99.99, 1)", nullptr, "100"},
        {"roundDec(0.004, 2)", nullptr, "0"},
        {"roundDec(0.005, 2)", nullptr, "0.01"},
        {"roundDec(1234.5678, 2)", nullptr, "1234.57"},
        {"pow('x', 'y')", nullptr, "E_TYPE: cannot use \"y\" as a number"},
        {"min(3, 1, 2)", nullptr, "1"},
        {"min(1, 'x')", nullptr, "E_TYPE: cannot use \"x\" as a number"},
        {"max(4, '7', true)", nullptr, "7"},
        {"clamp(5, 0, 10)", nullptr, "5"},
        {"clamp(-1, 0, 10)", nullptr, "0"},
        {"clampVal(50, 0, 10)", nullptr, "10"},
        {"clamp(5, 10, 0)", nullptr, "0"},
        {"toInt('12.9')", nullptr, "12"},
        {"number('0x10')", nullptr, "16"},
        {"toDate('1000')", nullptr, "1000"},
        {"toDate('2024-01-01')", nullptr, "E_TYPE: cannot use \"2024-01-01\" as a number"},
        {"bitAnd(6, 3)", nullptr, "2"},
        {"bitAnd(4294967301, 7)", nullptr, "5"},
        {"bitOr(1, 2) + bitXor(7, 2)", nullptr, "8"},
        {"bitNot(0)", nullptr, "-1"},
        {"bitNot(sqrt(-1))", nullptr, "-1"},
        {"bitShift(1, 31)", nullptr, "-2147483648"},
        {"bitShift(1, 32)", nullptr, "0"},
        {"bitShift(-8, -1)", nullptr, "-4"},
        {"bitShift(-8, -40)", nullptr, "-1"},
        {"bitShift(8, -70)", nullptr, "0"},
        {"iif(true, 1, 1 / 0)", nullptr, "1"},
        {"IF(0, 1 / 0, 'b')", nullptr, "\"b\""},
        {"coalesce(null, 2, 1 / 0)", nullptr, "2"},
        {"coalesce(null, null)", nullptr, "null"},
    });
    EXPECT_EQ(evalNumberText("max(1, sqrt(-1))"), "NaN");
    // The ceiling of -0.5 is negative zero in floating point and has to print as plain 0.
    EXPECT_EQ(evalNumberText("ceil(-0.5)"), "0");
    EXPECT_EQ(evalNumberText("roundDec(1e999, 2)"), "Infinity");
    EXPECT_EQ(evalNumberText("log(0)"), "-Infinity");
}

TEST(TransformBuiltins, TextFunctions) {
    // Lengths and positions count characters, not bytes: \xC3\xA9 is one letter, so the length is
    // 5 and 'l' is found at 2. The third argument of substring is a length, and a negative start
    // is moved to 0. Case changes touch ASCII letters only. replace scans from the left without
    // overlap, so 'aaa' becomes 'ba'. Padding is cut to fit the width. padLeft lowers an oversized
    // width to 1000000, whereas repeat refuses: 500001 * 2 bytes is over the bound.
    runTable({
        {"len(null)", nullptr, "0"},
        {"length('h\xC3\xA9llo')", nullptr, "5"},
        {"concat('a', null, 1)", nullptr, "\"a1\""},
        {"toString(null)", nullptr, "\"\""},
        {"isNaN('abc')", nullptr, "true"},
        {"isNaN('1e3')", nullptr, "false"},
        {"isNaN(null)", nullptr, "false"},
        {"isNaN(true)", nullptr, "false"},
        {"isEmpty(' ')", nullptr, "false"},
        {"isEmpty('') and isNull(null)", nullptr, "true"},
        {"toBool('false')", nullptr, "true"},
        {"substring('h\xC3\xA9llo', 1, 3)", nullptr, "\"\xC3\xA9ll\""},
        {"substring('abc', -5)", nullptr, "\"abc\""},
        {"substring('abc', 1, -1)", nullptr, "\"\""},
        {"substring('abc', 10)", nullptr, "\"\""},
        {"substring(null, 0)", nullptr, "\"\""},
        {"substring('abc', null)", nullptr, "E_TYPE: null is not a number"},
        {"indexOf('h\xC3\xA9llo', 'l')", nullptr, "2"},
        {"indexOf('abc', '')", nullptr, "0"},
        {"indexOf('abc', 'x')", nullptr, "-1"},
        {"uppercase('h\xC3\xA9llo')", nullptr, "\"H\xC3\xA9LLO\""},
        {"lowercase('ABC')", nullptr, "\"abc\""},
        {"trim('  a b \\t') + '|' + ltrim('  a ') + '|' + rtrim('  a ')", nullptr, "\"a b|a |  a\""},
        {"replace('aaa', 'aa', 'b')", nullptr, "\"ba\""},
        {"replace('abc', '', 'x')", nullptr, "\"abc\""},
        {"startsWith('abc', '') and endsWith('abc', 'bc') and contains('', '')", nullptr, "true"},
        {"padLeft(7, 3, '0')", nullptr, "\"007\""},
        {"padRight('abc', 6, 'xy')", nullptr, "\"abcxyx\""},
        {"padLeft('abcdef', 3)", nullptr, "\"abcdef\""},
        {"padLeft('a', -4)", nullptr, "\"a\""},
        {"padLeft('a', sqrt(-1))", nullptr, "\"a\""},
        {"len(padLeft('a', 5000000))", nullptr, "1000000"},
        {"repeat('', 1e9)", nullptr, "\"\""},
        {"repeat('ab', 2.9)", nullptr, "\"abab\""},
        {"len(repeat('ab', 500000))", nullptr, "1000000"},
        {"repeat('ab', 500001)", nullptr, "E_ARGS: repeat result is too long"},
        {"repeat('ab', null)", nullptr, "E_TYPE: null is not a number"},
    });
}

// Every text a builtin or + builds is held to one bound, and one evaluation
// to a total, before the text is built: a short expression must not be able
// to build hundreds of megabytes.
TEST(TransformBuiltins, TextsTheyBuildAreBounded) {
    // Two copies fill the bound of 1000000 bytes exactly, so a single further byte must be
    // refused.
    const std::string halfMillion(500000, 'a');
    const std::string pastBound(kMaxBuiltTextBytes + 1, 'a');
    struct Bound {
        const char* expression;
        std::string input;
        std::string expected;
    };
    // The bound is in bytes even where widths are in characters: 500000 pads of two bytes fit,
    // 500001 do not. Replacing every 'a' with the whole value would need 500000 * 500000 bytes, so
    // the size has to be worked out beforehand. The dateFormat row turns 250001 groups of yyyy
    // into 1000004 bytes. In the total rows len returns numbers, so + builds no text there, and
    // four repeats of 1000000 reach the total exactly before a fifth breaks it.
    const Bound cases[] = {
        {"len(replace(value, 'a', 'bb'))", halfMillion, "1000000"},
        {"replace(value + 'a', 'a', 'bb')", halfMillion, "E_ARGS: replace result is too long"},
        {"replace(value, 'a', value)", halfMillion, "E_ARGS: replace result is too long"},
        {"len(concat(value, value))", halfMillion, "1000000"},
        {"concat(value, value, 'a')", halfMillion, "E_ARGS: concat result is too long"},
        {"len(value + value)", halfMillion, "1000000"},
        {"value + value + 'a'", halfMillion, "E_ARGS: + result is too long"},
        {"1 + value + value", halfMillion, "E_ARGS: + result is too long"},
        {"len(padLeft('', 500000, '\xC3\xA9'))", "", "500000"},
        {"padLeft('', 500001, '\xC3\xA9')", "", "E_ARGS: padLeft result is too long"},
        {"padRight('x', 1000000, '\xF0\x9F\x98\x80')", "", "E_ARGS: padRight result is too long"},
        {"repeat(value, 3)", halfMillion, "E_ARGS: repeat result is too long"},
        {"uppercase(value)", pastBound, "E_ARGS: uppercase result is too long"},
        {"toString(value)", pastBound, "E_ARGS: toString result is too long"},
        {"substring(value, 0)", pastBound, "E_ARGS: substring result is too long"},
        {"dateFormat(0, value)", std::string(250001 * 4, 'y'), "E_ARGS: dateFormat result is too long"},
        // Within the bound each, over the total together.
        {"len(repeat(value, 2)) + len(repeat(value, 2)) + len(repeat(value, 2)) + len(repeat(value, 2))", halfMillion,
         "4000000"},
        {"len(repeat(value, 2)) + len(repeat(value, 2)) + len(repeat(value, 2)) + len(repeat(value, 2)) + "
         "len(repeat(value, 2))",
         halfMillion, "E_ARGS: the expression builds too much text (over 4000000 bytes in one evaluation)"},
        // The input itself is not built by the expression.
        {"len(value)", pastBound, "1000001"},
    };
    for (const auto& c : cases) EXPECT_EQ(evalText(c.expression, c.input), c.expected) << c.expression;
}

// Whatever a builtin is given, it answers within the bounds or refuses: every
// entry of the table, the ones added later too, with a large text, a large
// count and a one-letter search among its arguments.
TEST(TransformBuiltins, NoBuiltinBuildsPastTheBound) {
    // One copy is within the bound for a built text and two are over it, so any builtin that
    // doubles its input has to refuse.
    const std::string big(600000, 'a');
    // Entry i of a pattern becomes argument i, and a call with fewer arguments uses only the first
    // ones. Starting one pattern with 0 lets the large text reach the second argument of functions
    // that want a number first, such as dateFormat.
    const std::vector<std::string> patterns[] = {
        {"value", "value", "value"},
        {"value", "1000000", "value"},
        {"value", "'a'", "value"},
        {"value", "2", "'\xF0\x9F\x98\x80'"},
        {"0", "value", "value"},
    };
    for (const auto& builtin : builtinTable()) {
        // A negative maxArgs means there is no upper limit. The cap of three also keeps the index
        // below within the patterns, which have three entries each.
        const int most = builtin.maxArgs < 0 ? 3 : std::min(builtin.maxArgs, 3);
        for (int count = builtin.minArgs; count <= most; ++count) {
            for (const auto& pattern : patterns) {
                std::string expression = std::string(builtin.name) + "(";
                for (int i = 0; i < count; ++i) expression += (i ? ", " : "") + pattern[static_cast<std::size_t>(i)];
                expression += ")";
                // A new context for every call, so textBytesBuilt counts a single evaluation.
                const LangContext context{LangValue::str(big), "UTC"};
                // Refusing with a LangError is a valid answer, for instance when the large text is
                // used as a number. Another exception, such as a failed allocation, is not caught
                // here and fails the test.
                try {
                    const LangValue result = evaluateExpression(expression, context);
                    if (result.type == LangValue::Type::String) {
                        EXPECT_LE(result.text.size(), kMaxBuiltTextBytes) << expression;
                    }
                } catch (const LangError& e) {
                    EXPECT_FALSE(e.code.empty()) << expression;
                }
                // This runs after a refusal too, so a text that would pass the total must be
                // turned down before it is added to the count.
                EXPECT_LE(context.textBytesBuilt, kMaxTextBytesPerEvaluation) << expression;
            }
        }
    }
}

TEST(TransformBuiltins, DateFunctions) {
    // Differences keep their fraction: 90000 ms is 1.5 minutes. Units ignore case and surrounding
    // blanks, but 'm' is not accepted, and a null date returns null before the unit is looked at.
    // 1700000000000 is 22:13:20 UTC, giving 22 * 100 + 13 = 2213.
    runTable({
        {"dateDiff(0, 90000, 'minutes')", nullptr, "1.5"},
        {"dateDiff(0, 90000, ' Seconds ')", nullptr, "90"},
        {"dateDiff(0, 1, 'm')", nullptr, "E_ARGS: dateDiff unit must be ms, seconds, minutes, hours or days, got \"m\""},
        {"dateDiff(null, 5, 'm')", nullptr, "null"},
        {"dateDiff(0, 86400000 * 3, 'DAYS')", nullptr, "3"},
        {"year(0)", nullptr, "1970"},
        {"month(0)", nullptr, "1"},
        {"hour(1700000000000) * 100 + minute(1700000000000)", nullptr, "2213"},
        {"dateFormat(null, 'yyyy')", nullptr, "null"},
        {"dateFormat(9e15, 'yyyy')", nullptr, "E_TYPE: dateFormat needs an epoch-millisecond timestamp"},
        {"dateFormat(value, 'yyyy-MM-dd')", 0, "\"1970-01-01\""},
    });
    // The timestamp that dateFormat refuses with E_TYPE gives NaN from year.
    EXPECT_EQ(evalNumberText("year(9e15)"), "NaN");
    // The same instant, 22:13 UTC, is 23:13 in Berlin, an hour ahead in November, and 03:43 the
    // next day in Kolkata, five and a half hours ahead.
    EXPECT_EQ(evalText("dateFormat(1700000000000, 'HH:mm')", nullptr, "Europe/Berlin"), "\"23:13\"");
    EXPECT_EQ(evalText("hour(1700000000000)", nullptr, "Asia/Kolkata"), "3");
    const double now = std::stod(evalText("now()"));
    // Only a lower bound is possible for the clock; it is enough to tell milliseconds from
    // seconds.
    EXPECT_GT(now, 1.7e12);
}

}  // namespace
}  // namespace arvane::transforms
