// The definition of the derived-tag expression language: every row is a text
// and what it must give. Changing a row changes the language.

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/expression/Expression.h"

using namespace arvane::core::expression;

namespace {

// Expected result both for an overflowing literal such as 1e400 and for a division by zero;
// ConformanceTable compares rows that hold it exactly.
constexpr double kInf = std::numeric_limits<double>::infinity();

// The table holds the addresses of x, y and z, so assigning to a member changes what an already
// compiled program reads. A Bound must therefore outlive every program compiled against its table.
struct Bound {
    double x = 3.0;
    double y = -2.0;
    double z = 0.5;
    SymbolTable table;
    Bound() {
        table.addVariable("x", &x);
        table.addVariable("y", &y);
        // Registered in mixed case under a name unlike the member's, so the row "zed + ZED" giving
        // 0.5 + 0.5 = 1 shows that lookup ignores case.
        table.addVariable("Zed", &z);
        table.addStandardConstants();
    }
};

// Compiles against a fresh Bound and evaluates while it is still alive, because the program reads
// x, y and z through pointers. A text that doesn't compile is reported with its message and
// position and yields NaN, which fails the caller's comparison too but lets the remaining rows
// run.
double run(const std::string& text) {
    Bound b;
    auto r = compile(text, b.table);
    EXPECT_TRUE(r.ok()) << text << ": " << r.error.message << " at " << r.error.position;
    return r.ok() ? r.program->evaluate() : std::nan("");
}

struct Row {
    const char* text;
    double expected;
};

// Rows run with x = 3, y = -2 and zed = 0.5, and many are picked so that another precedence would
// give another number. "2^3^2" is 2^9 = 512, whereas grouping from the left gives 64. "not 1 and
// 0" is (not 1) and 0 = 0, whereas not (1 and 0) gives 1. "1 xor 0 and 0" is 1 xor 0 = 1, whereas
// (1 xor 0) and 0 gives 0.
const std::vector<Row> kValues = {
    // numbers and arithmetic
    {"42", 42},
    {"  4.5e1 ", 45},
    {".25", 0.25},
    {"1e400", kInf},
    {"1 + 2 * 3", 7},
    {"(1 + 2) * 3", 9},
    {"10 - 4 - 3", 3},
    {"100 / 10 / 5", 2},
    {"7 % 4", 3},
    {"-7 % 4", -3},
    {"7.5 % 2", 1.5},
    {"1 / 0", kInf},
    // powers: right-associative, tighter than a sign, looser than nothing
    {"2^3^2", 512},
    {"(2^3)^2", 64},
    {"-2^2", -4},
    {"(-2)^2", 4},
    {"2^-1", 0.5},
    {"-2^-2", -0.25},
    {"2*3^2", 18},
    {"--3", 3},
    {"-+-3", 3},
    {"+x", 3},
    // comparisons give 1 or 0; == tolerates rounding at 1e-10 relative
    {"1 < 2", 1},
    {"2 <= 2", 1},
    {"3 > 4", 0},
    {"4 >= 4", 1},
    {"x == 3", 1},
    {"x = 3", 1},
    {"x != 3", 0},
    {"x <> 4", 1},
    {"0.1 + 0.2 == 0.3", 1},
    {"1 + 2 < 4", 1},
    {"1 < 2 == 1", 1},
    // logic: not > and > or/xor; any non-zero value is true
    {"1 or 0 and 0", 1},
    {"(1 or 0) and 0", 0},
    {"0 and 1 or 1", 1},
    {"1 xor 1", 0},
    {"1 xor 0 and 0", 1},
    {"not 0", 1},
    {"not 1 and 0", 0},
    {"not (1 and 0)", 1},
    {"!0", 1},
    {"not x == 3", 0},
    {"2 and -1", 1},
    {"1 & 0 | 1", 1},
    {"true", 1},
    {"FALSE or True", 1},
    {"x > 2 and y < 0", 1},
    // conditionals
    {"x > 2 ? 10 : 20", 10},
    {"0 ? 1 : 0 ? 2 : 3", 3},
    {"1 ? 0 ? 5 : 6 : 7", 6},
    {"if(x < 0, 1, 2)", 2},
    {"IF(1, x, y)", 3},
    {"1 + (x > 0 ? 1 : 2) * 10", 11},
    // variables and constants, names without regard to case
    {"X * y", -6},
    {"zed + ZED", 1},
    {"pi", 3.141592653589793},
    {"PI * 0 + epsilon", 1e-10},
    {"-inf", -kInf},
    // functions
    {"abs(y)", 2},
    {"min(4, x, 9)", 3},
    {"max(1, 5, 2, 4)", 5},
    {"avg(1, 2, 3, 6)", 3},
    {"sum(1, 2, 3)", 6},
    {"round(2.5)", 3},
    {"round(-2.5)", -3},
    {"roundn(3.14159, 2)", 3.14},
    {"floor(-1.5)", -2},
    {"ceil(1.2)", 2},
    {"trunc(-1.7)", -1},
    {"frac(-1.25)", -0.25},
    {"sqrt(16)", 4},
    {"exp(0)", 1},
    {"log(exp(2))", 2},
    {"log10(1000)", 3},
    {"logn(8, 2)", 3},
    {"root(27, 3)", 3},
    {"sgn(y)", -1},
    {"sgn(0)", 0},
    {"clamp(0, 12, 10)", 10},
    {"clamp(0, -1, 10)", 0},
    {"inrange(0, x, 10)", 1},
    {"inrange(0, 11, 10)", 0},
    {"hypot(3, 4)", 5},
    {"atan2(1, 1) * 4", 3.141592653589793},
    {"sin(0) + cos(0) + tan(0)", 1},
    {"asin(1) * 2", 3.141592653589793},
    {"acos(1) + atan(0)", 0},
    {"tanh(0) + sinh(0) + cosh(0)", 1},
    {"erf(0)", 0},
    {"rad2deg(pi)", 180},
    {"ABS(-1) + Max(1, 2)", 3},
    // texts appear only in comparisons
    {"'abc' == 'abc'", 1},
    {"'abc' != 'abd'", 1},
    {"'abc' < 'abd'", 1},
    {"'b' > 'abc'", 1},
    {"'pump_12' like 'pump_*'", 1},
    {"'Pump_12' like 'pump_*'", 0},
    {"'Pump_12' ilike 'pump_?2'", 1},
    {"'mp' in 'pump'", 1},
    {"'x' in 'pump'", 0},
    {"'it\\'s' == 'it\\'s'", 1},
    {"'a' == 'a' and x > 1", 1},
};

TEST(ExpressionLanguage, ConformanceTable) {
    for (const auto& row : kValues) {
        const double got = run(row.text);
        // The tolerance below scales with the expected value, so for an infinite one it would be
        // infinite as well and a finite result could pass. Infinities, sign included, are compared
        // exactly instead.
        if (std::isinf(row.expected)) {
            EXPECT_EQ(got, row.expected) << row.text;
        } else {
            // The tolerance is relative for large values and never drops below 1e-12: 512 allows
            // 5.12e-10, while the epsilon row's 1e-10 allows 1e-12 and so is still told apart from
            // 0.
            EXPECT_NEAR(got, row.expected, 1e-12 * std::max(1.0, std::fabs(row.expected))) << row.text;
        }
    }
}

// position is a zero-based offset into text: in "1 + foo" the unknown name sits at 4. When the
// text ends too early it equals the length, so "1 +" gives 3.
struct ErrorRow {
    const char* text;
    const char* message;
    std::int32_t position;
};

// The position marks the token at fault, not the place where parsing stopped. A wrong argument
// count points at the function name, so "1 + sqrt(1, 2)" gives 4; an unclosed string points at its
// opening quote, so "x == 'abc" gives 5; and "'a' == 1" points at the operator, also 4.
const std::vector<ErrorRow> kErrors = {
    {"", "Unexpected end of the expression.", 0},
    {"1 +", "Unexpected end of the expression.", 3},
    {"(1 + 2", "Missing ')' before the end of the expression.", 6},
    {"1 + 2)", "Unexpected ')'.", 5},
    {"1 2", "Unexpected '2'.", 2},
    {"2x", "Unexpected 'x'.", 1},
    {"1 + foo", "Undefined symbol 'foo'.", 4},
    {"bar(1)", "Undefined symbol 'bar'.", 0},
    {"x(1)", "'x' is not a function.", 0},
    {"sqrt", "Function 'sqrt' needs its arguments in parentheses.", 0},
    {"1 + sqrt(1, 2)", "Function 'sqrt' takes 1 argument, not 2.", 4},
    {"max()", "Function 'max' takes at least 1 arguments, not 0.", 0},
    {"if(1, 2)", "Function 'if' takes 3 arguments, not 2.", 0},
    {"1 # 2", "Unexpected character '#'.", 2},
    {"\"a\" == \"a\"", "Texts are written in single quotes.", 0},
    {"x == 'abc", "A string literal is not closed.", 5},
    {"'a' + 1", "A text can only be compared with another text.", 0},
    {"'a' == 1", "A text can only be compared with another text.", 4},
    {"'a'", "A text is not a value; compare it with another text.", 0},
    {"1 like 2", "'like' compares texts, not numbers.", 2},
    {"x := 4", "Assignment is not supported.", 2},
    {"x += 1", "Assignment is not supported.", 2},
    {"1; 2", "Statements are not supported; write a single expression.", 1},
    {"1 ? 2", "Missing ':' before the end of the expression.", 5},
    {"and 1", "Unexpected 'and'.", 0},
    {"1 +* 2", "Unexpected '*'.", 3},
};

TEST(ExpressionLanguage, ErrorsNameTheFaultAndItsPosition) {
    Bound b;
    for (const auto& row : kErrors) {
        const auto r = compile(row.text, b.table);
        // A text that compiles ends the test here, leaving later rows unchecked, since there would
        // be no error to compare. A wrong message or position is only recorded and the loop goes
        // on.
        ASSERT_FALSE(r.ok()) << row.text;
        EXPECT_EQ(r.error.message, row.message) << row.text;
        EXPECT_EQ(r.error.position, row.position) << row.text;
    }
}

// One compiled program has to follow its variables without being compiled again: 3 * 2 - 2 = 4
// first, then 10 * 2 + 0.5 = 20.5 after both members change.
TEST(ExpressionLanguage, VariablesAreReadAtEachEvaluation) {
    Bound b;
    const auto r = compile("x * 2 + y", b.table);
    ASSERT_TRUE(r.ok());
    EXPECT_DOUBLE_EQ(r.program->evaluate(), 4.0);
    b.x = 10;
    b.y = 0.5;
    EXPECT_DOUBLE_EQ(r.program->evaluate(), 20.5);
}

// Doubles its first argument and counts the call in the int that context points to. The same
// function is registered as pure or impure through the last argument of addFunction, so the
// counters show when calls really happen.
double counted(void* context, const double* args, std::size_t) {
    ++*static_cast<int*>(context);
    return args[0] * 2;
}

TEST(ExpressionLanguage, PureCallsWithConstantArgumentsAreComputedOnce) {
    int pureCalls = 0;
    int impureCalls = 0;
    Bound b;
    ASSERT_TRUE(b.table.addFunction("Twice", 1, counted, &pureCalls, true));
    ASSERT_TRUE(b.table.addFunction("tick", 1, counted, &impureCalls, false));
    const auto folded = compile("TWICE(2) + twice(3) * sqrt(4)", b.table);
    ASSERT_TRUE(folded.ok());
    EXPECT_TRUE(folded.program->isConstant());
    // Both calls ran during compile, before any evaluation: twice(2) + twice(3) * sqrt(4) = 4 + 6
    // * 2 = 16. The two evaluations that follow must leave the count at 2.
    EXPECT_EQ(pureCalls, 2);
    EXPECT_DOUBLE_EQ(folded.program->evaluate(), 16.0);
    EXPECT_DOUBLE_EQ(folded.program->evaluate(), 16.0);
    EXPECT_EQ(pureCalls, 2);

    // Neither call can be folded: tick has a constant argument but is impure, and twice is pure
    // but depends on x. Two evaluations add two calls to each counter, so impureCalls reaches 2
    // and pureCalls goes from 2 to 4.
    const auto live = compile("tick(2) + twice(x)", b.table);
    ASSERT_TRUE(live.ok());
    EXPECT_FALSE(live.program->isConstant());
    EXPECT_DOUBLE_EQ(live.program->evaluate(), 10.0);
    EXPECT_DOUBLE_EQ(live.program->evaluate(), 10.0);
    EXPECT_EQ(impureCalls, 2);
    EXPECT_EQ(pureCalls, 4);
}

TEST(ExpressionLanguage, ConditionalsEvaluateOnlyTheChosenBranch) {
    int calls = 0;
    Bound b;
    // Registered as impure so that its constant argument doesn't get it called at compile time,
    // which would spoil the zero count checked below.
    ASSERT_TRUE(b.table.addFunction("tick", 1, counted, &calls, false));
    const auto r = compile("x > 0 ? 1 : tick(1)", b.table);
    ASSERT_TRUE(r.ok());
    EXPECT_DOUBLE_EQ(r.program->evaluate(), 1.0);
    EXPECT_EQ(calls, 0);
    b.x = -1;
    EXPECT_DOUBLE_EQ(r.program->evaluate(), 2.0);
    EXPECT_EQ(calls, 1);
}

TEST(ExpressionLanguage, SymbolTableRefusesReservedTakenAndInvalidNames) {
    double v = 0;
    SymbolTable t;
    EXPECT_TRUE(t.addVariable("speed", &v));
    // Names that differ only in case collide, and the names of built-in functions, operators and
    // literals are refused as well.
    EXPECT_FALSE(t.addVariable("SPEED", &v));
    EXPECT_FALSE(t.addVariable("sin", &v));
    EXPECT_FALSE(t.addVariable("and", &v));
    EXPECT_FALSE(t.addVariable("True", &v));
    EXPECT_FALSE(t.addVariable("2x", &v));
    EXPECT_FALSE(t.addVariable("a-b", &v));
    EXPECT_FALSE(t.addVariable("", &v));
    EXPECT_TRUE(t.addStandardConstants());
    // The second call finds the constants' names already taken by the first.
    EXPECT_FALSE(t.addStandardConstants());
}

TEST(ExpressionLanguage, OversizedInputIsRefusedUpFront) {
    SymbolTable t;
    // One digit over the limit. The text would otherwise be an ordinary number, so length is the
    // only ground for refusing it.
    const std::string longText(kMaxExpressionLength + 1, '1');
    auto r = compile(longText, t);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error.message.find("too long"), std::string::npos);

    r = compile(std::string(5000, '(') + "1" + std::string(5000, ')'), t);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error.message, "The expression is nested too deeply.");

    // A flat chain counts as nesting too, even without parentheses, because each + takes the whole
    // sum so far as its left operand.
    std::string chain = "1";
    for (int i = 0; i < 5000; ++i) chain += "+1";
    r = compile(chain, t);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error.message, "The expression is nested too deeply.");

    // Many arguments side by side don't count as depth: 501 of them are accepted and give 1 + 500
    // * 2 = 1001.
    std::string wide = "sum(1";
    for (int i = 0; i < 500; ++i) wide += ",x";
    wide += ")";
    double x = 2;
    SymbolTable withX;
    withX.addVariable("x", &x);
    r = compile(wide, withX);
    ASSERT_TRUE(r.ok());
    EXPECT_DOUBLE_EQ(r.program->evaluate(), 1001.0);
}

}  // namespace
