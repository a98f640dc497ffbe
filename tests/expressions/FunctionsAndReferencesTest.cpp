/*
 * Tests compiled expressions without an engine or tags. Tag references are first collected from
 * the text, then replaced by numbered variables, and the rewritten text is compiled and evaluated
 * with a list of values in the same order as the references. One table covers the results of the
 * numeric functions, the other the rewriting.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "expressions/CompiledExpression.h"
#include "expressions/TagReferences.h"

using namespace arvane::core;
using namespace arvane::expressions;

namespace {

// Takes texts without references, hence the empty lists. A text that does not compile fails the
// test and yields NaN.
double eval(const std::string& text) {
    auto c = rewriteTagReferences(text, {});
    EXPECT_TRUE(c->ok) << text << ": " << c->error;
    return c->ok ? *c->evaluate({}) : std::nan("");
}

TEST(CustomFunctions, Table) {
    struct Row {
        const char* text;
        double expected;
    };
    // With crossed limits clampVal returns the lower one. Halves round away from zero, so 1250
    // gives 1300 and -2.5 gives -3, while 1.005 is stored slightly below that value and gives 1.
    // Shift counts wrap at 64, so 65 shifts by 1, and a negative count shifts right. A count of 0
    // keeps the fraction, otherwise it is cut: 3.7 becomes 3, then 6.
    const Row rows[] = {
        {"clampVal(5, 0, 3)", 3},
        {"clampVal(-1, 0, 3)", 0},
        {"clampVal(2, 3, 1)", 3},
        {"roundDec(3.14159, 3)", 3.142},
        {"roundDec(1250, -2)", 1300},
        {"roundDec(-2.5, 0)", -3},
        {"roundDec(1.005, 2)", 1},
        {"coalesce(0/0, 7)", 7},
        {"coalesce(0, 7)", 0},
        {"bitAnd(6.9, 3)", 2},
        {"bitXor(5, 1)", 4},
        {"bitOr(-1, 0)", -1},
        {"bitNot(0)", -1},
        {"bitShift(1, 4)", 16},
        {"bitShift(-16, -2)", -4},
        {"bitShift(1, 64)", 1},
        {"bitShift(1, 65)", 2},
        {"bitShift(3.7, 0)", 3.7},
        {"bitShift(3.7, 1)", 6},
        {"toInt(-2.9)", -2},
        {"toInt(0/0)", -9223372036854775808.0},
        {"CLAMPVAL(5, 0, 3) + ToInt(1.5)", 4},
        {"pi + epsilon * 0 + 1/inf", 3.141592653589793},
    };
    for (const auto& row : rows) EXPECT_DOUBLE_EQ(eval(row.text), row.expected) << row.text;
    // Ten to the power of 400 or -400 is outside the range of a double.
    EXPECT_TRUE(std::isnan(eval("roundDec(1.5, 400)")));
    EXPECT_TRUE(std::isnan(eval("roundDec(1.5, -400)")));
    EXPECT_NEAR(eval("NOW()") - eval("now()"), 0.0, 1000.0);
    // A clock in seconds would give about 1.7e9, so this also fixes the unit as milliseconds.
    EXPECT_GT(eval("now()"), 1.7e12);
}

TEST(TagReferences, CollectionAndRewrite) {
    struct Row {
        const char* text;
        std::vector<std::string> inputs;
        const char* parsed;
    };
    // Equal names share one variable, whichever way they are written. If the text already contains
    // the variable prefix in any case, x is appended until it is free. Blanks inside braces belong
    // to the name, and tag( with a blank before the quote is no reference. Mismatched quotes are
    // collected as an input but left in the text.
    const Row rows[] = {
        {"{[default]Line1/Speed} * 2", {"[default]Line1/Speed"}, "qmxin0 * 2"},
        {"{B} + tag('A') + {A}", {"B", "A"}, "qmxin0 + qmxin1 + qmxin1"},
        {"tag('A') + {A}", {"A"}, "qmxin0 + qmxin0"},
        {"tag(\"A\") + {A}", {"A"}, "qmxin0 + qmxin0"},
        {"{ A } + 1", {" A "}, "qmxin0 + 1"},
        {"{} + 1", {}, "{} + 1"},
        {"QmXiN + {A}", {"A"}, "QmXiN + qmxinx0"},
        {"qmxin + qmxinx + {A}", {"A"}, "qmxin + qmxinx + qmxinxx0"},
        {"tag( 'A')", {}, "tag( 'A')"},
        {"tag(\"A')", {"A"}, "tag(\"A')"},
        {"2 + 3", {}, "2 + 3"},
    };
    for (const auto& row : rows) {
        const auto inputs = extractTagReferences(row.text);
        EXPECT_EQ(inputs, row.inputs) << row.text;
        EXPECT_EQ(rewriteTagReferences(row.text, inputs)->parsedText, row.parsed) << row.text;
    }

    std::string eleven;
    std::vector<double> values;
    // Variable 10 begins with the same characters as variable 1, so the last input gets a value of
    // its own: 10 * 1 + 1000 = 1010.
    for (int i = 0; i < 11; ++i) {
        eleven += (i ? " + " : "") + std::string("{T") + std::to_string(i) + "}";
        values.push_back(i == 10 ? 1000.0 : 1.0);
    }
    const auto c = rewriteTagReferences(eleven, extractTagReferences(eleven));
    ASSERT_TRUE(c->ok);
    EXPECT_NE(c->parsedText.find("qmxin10"), std::string::npos);
    EXPECT_EQ(*c->evaluate(values), 1010.0);

    const auto bad = rewriteTagReferences("tag(\"A') * 2", {"A"});
    EXPECT_FALSE(bad->ok);
    EXPECT_EQ(bad->error, "Texts are written in single quotes.");
    // An expression that failed to compile evaluates to no value, even with inputs supplied.
    EXPECT_FALSE(bad->evaluate({1.0}).has_value());
}

}  // namespace
