/*
 * Pins down how report bindings become text, numbers and colours, together with the value
 * conversions, colour and date parsers and the ReportContext they rest on. A binding is either a
 * template with {scope.name} parts or, after a leading '=', an expression; the engine resolves
 * both against the report definition and the current state of the context. Most refusals show up
 * as empty text, the unchanged input or a caller's default rather than as exceptions, so the tests
 * spell out which of these applies.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "support/LogCapture.h"
#include "reporting/BindingEngine.h"
#include "reporting/BindingValues.h"
#include "reporting/ReportColors.h"
#include "reporting/ReportContext.h"
#include "reporting/ReportDefinition.h"
#include "reporting/ReportTestSupport.h"

using namespace arvane::reporting;
using nlohmann::json;

namespace {

// A small report with an engine on top. The engine is built from report and context, so these must
// stay declared before it. It reads the context at evaluation time: tests change parameters, rows
// and tags after construction and expect the next evaluate call to see them.
struct Fixture {
    ReportData report = kordo_reporting_test::report(R"J({
        "parameters": [{"name": "year", "defaultValue": "2024"}],
        "dataSources": [
            {"name": "orders", "type": "query"},
            {"name": "speed", "type": "tag", "definition": "[default]Line1/Speed"},
            {"name": "self", "type": "expression", "definition": "=ds(self, x)"},
            {"name": "greeting", "type": "expression", "definition": "hello {param.who}"},
            {"name": "sensor", "type": "tag", "definition": "[default]Missing"}
        ]})J");
    ReportContext context;
    BindingEngine engine{report, context};
};

}  // namespace

TEST(BindingEngine, TemplatesAndExpressionsPrintAsDocumented) {
    Fixture f;
    f.context.setParameter("p", "2");
    f.context.setParameter("who", "world");
    f.context.setPageCount(5);
    f.context.setPageNumber(2);
    const ReportRows rows{json{{"qty", 3}, {"index", 99}}, json{{"qty", 7}}};
    f.context.setDataset("orders", rows);
    // The current row is the second one, with qty 7, but the index handed over is 4. row(index)
    // must return that 4, not the row's place in the dataset and not the "index" field of the
    // first row.
    f.context.setPageState(&f.context.dataset("orders")[1], 4);
    struct Case {
        const char* binding;
        const char* expected;
    };
    // Plus adds when both sides read as numbers, even as text (1 + "2" gives 3), and otherwise
    // joins them ("a1"); the other operators give empty text for operands they cannot use, as does
    // division by zero. An unknown format pattern or an impossible date returns its input.
    // dateFormat shifts a time into the zone only if the text carries an offset: 10:15Z becomes
    // 11:15 in Berlin, while a bare 10:15 stays 10:15 for Tokyo. A plain number counts as time
    // since the epoch.
    const Case cases[] = {
        {"", ""},
        {"=", ""},
        {"Page {page.current} of {page.total}", "Page 2 of 5"},
        {"{   page.total   }", "5"},
        {"{tag.[default]Line1/Speed}", "{tag.[default]Line1/Speed}"},
        {"{param.missing}", ""},
        {"{param.year}", "2024"},
        {"Total {", "Total {"},
        {"a } b", "a } b"},
        {"=1+2", "3"},
        {"=10/4", "2.5"},
        {"=1/3", "0.333333"},
        {"=5/0", ""},
        {"=a+1", "a1"},
        {"=1+param(p)", "3"},
        {"=2*x", ""},
        {"=-(2+3)", "-5"},
        {"=--1", ""},
        {"=concat(a b)", "ab"},
        {"=concat()", ""},
        {"=if(0, yes, no)", "no"},
        {"=if(FALSE, 1, 2)", "2"},
        {"=if(no, 1, 2)", "1"},
        {"=if(1, 2)", ""},
        {"=format(7)", "7"},
        {"=format(1234.5, x)", "1234.5"},
        {"=format(abc, x)", "abc"},
        {"=format(3.14159, \"f:2\")", "3.14"},
        {"=format(3.14159, \"%.3f\")", "3.142"},
        {"=row(index)", "4"},
        {"{row.qty}", "7"},
        {"{ds.speed.x}", "[[default]Line1/Speed]"},
        {"{ds.greeting.x}", "hello world"},
        {"=dateFormat(\"2024-03-01T10:15:00Z\", \"HH:mm\", \"Europe/Berlin\")", "11:15"},
        {"=dateFormat(\"2024-03-01T10:15:00+02:00\", \"HH:mm\", \"UTC\")", "08:15"},
        {"=dateFormat(\"2024-03-01 10:15\", \"HH:mm\", \"Asia/Tokyo\")", "10:15"},
        {"=dateFormat(\"2024-02-30\", \"yyyy\")", "2024-02-30"},
        {"=dateFormat(0, \"yyyy-MM-dd HH:mm\", \"UTC\")", "1970-01-01 00:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(f.engine.evaluate(c.binding), c.expected) << c.binding;

    // Without a value the tag binding printed itself back, which keeps the gap visible in the
    // report; once a value arrives the same binding resolves.
    f.context.setTagValue("[default]Line1/Speed", 12.5);
    EXPECT_EQ(f.engine.evaluate("{tag.[default]Line1/Speed}"), "12.5");
    // With no current row a row binding also stays as written, unlike a missing parameter, which
    // prints as nothing.
    f.context.setPageState(nullptr, 0);
    EXPECT_EQ(f.engine.evaluate("{row.qty}"), "{row.qty}");
}

TEST(BindingEngine, DataSourceRowIndexAndRecursionCap) {
    Fixture f;
    f.context.setDataset("orders", ReportRows{json{{"x", "a"}}, json{{"x", "b"}}, json{{"x", "c"}}});
    // Row indexes count from zero, so [2] is the third row; an index that is not a number falls
    // back to the first row.
    EXPECT_EQ(f.engine.evaluate("=ds(\"orders[2]\", x)"), "c");
    EXPECT_EQ(f.engine.evaluate("=ds(\"orders[x]\", x)"), "a");
    kordo::testsupport::LogCapture logs;
    // The "self" source is defined through itself. The cap ends the loop with empty text and logs
    // once, not once per level.
    EXPECT_EQ(f.engine.evaluate("{ds.self.x}"), "");
    EXPECT_EQ(logs.matching("recursion cap hit at self").size(), 1u);
}

TEST(BindingEngine, DeeplyNestedExpressionsEndAsEmptyTextInsteadOfExhaustingTheStack) {
    Fixture f;
    // Each opener drives a different recursive path of the parser: grouping, function arguments
    // and the unary minus. The brackets are never closed, so the depth limit has to act while
    // descending.
    for (const std::string open : {"(", "concat(", "-("}) {
        std::string text = "=";
        for (int i = 0; i < 200000; ++i) text += open;
        text += "1";
        kordo::testsupport::LogCapture logs;
        EXPECT_EQ(f.engine.evaluate(text), "") << open;
        EXPECT_FALSE(logs.matching("nested too deeply").empty()) << open;
    }
    // Ordinary nesting still evaluates.
    EXPECT_EQ(f.engine.evaluate("=((((1+2))))*2"), "6");
}

TEST(BindingEngine, NumbersAndColoursComeFromTheWholeEvaluatedText) {
    Fixture f;
    EXPECT_DOUBLE_EQ(f.engine.evaluateNumber("=1+2", 9), 3);
    // Text that is a number only in part gives the default instead of the leading 12.
    EXPECT_DOUBLE_EQ(f.engine.evaluateNumber("12px", 9), 9);
    EXPECT_DOUBLE_EQ(f.engine.evaluateNumber("", 9), 9);
    // Each short hex digit is doubled, so F80 reads as FF 88 00, that is 255, 136, 0.
    const Rgba c = f.engine.evaluateColor("=concat(\"#\", \"F80\")", kTransparent);
    EXPECT_EQ(c.r, 255);
    EXPECT_EQ(c.g, 136);
    EXPECT_EQ(c.b, 0);
}

TEST(BindingValues, ConversionsAgreeEverywhere) {
    EXPECT_EQ(toDisplayString(2.0), "2");
    EXPECT_EQ(toDisplayString(-0.0), "0");
    EXPECT_EQ(toDisplayString(1.0 / 3), "0.333333");
    // Whole numbers print in full, while fractions get six significant digits and so may switch to
    // exponent form; very large whole values such as 1e20 do too.
    EXPECT_EQ(toDisplayString(1234567.0), "1234567");
    EXPECT_EQ(toDisplayString(1234567.5), "1.23457e+06");
    EXPECT_EQ(toDisplayString(1e20), "1e+20");
    // nlohmann::json keeps object keys sorted, so the output order does not follow the order of
    // insertion.
    EXPECT_EQ(toDisplayString(json{{"b", 1}, {"a", 2}}), R"({"a":2,"b":1})");
    EXPECT_EQ(toNumber(json(" 12")), std::make_pair(12.0, true));
    // Leading blanks are accepted but trailing ones are not, because the number must reach the end
    // of the text.
    EXPECT_FALSE(toNumber(json("12 ")).second);
    EXPECT_EQ(toNumber(json(nullptr)), std::make_pair(0.0, false));
    for (const char* falsy : {"FALSE", "0", ""}) EXPECT_FALSE(isTruthy(json(falsy))) << falsy;
    // Text is compared as words, not as numbers: "0.0" is true although the number 0.0 is false,
    // and a trailing blank stops "false " from matching.
    for (const char* truthy : {"no", "0.0", "false "}) EXPECT_TRUE(isTruthy(json(truthy))) << truthy;
    EXPECT_FALSE(isTruthy(json(0.0)));
    // One above the largest 32-bit signed integer, so it must be refused rather than wrap.
    EXPECT_FALSE(parseWholeInt("2147483648"));
    EXPECT_EQ(parseWholeInt("-7"), -7);
    EXPECT_FALSE(parseWholeInt("7x"));
    EXPECT_FALSE(parseWholeDouble("1e999"));
    EXPECT_EQ(parseWholeDouble("0x10"), 16.0);
    // NaN counts as a successful parse, so code that plots or sums the result has to filter it out
    // itself.
    EXPECT_TRUE(parseWholeDouble("nan"));
    EXPECT_EQ(trimSpaces(" \t\n "), "");
}

TEST(ReportColors, ColourTextsAndTheirDefaults) {
    // No expected colour in the table equals this one, so a result of 1, 2, 3, 4 can only mean
    // that the text was refused.
    const Rgba fallback = rgba(1, 2, 3, 4);
    struct Case {
        const char* text;
        int r, g, b, a;
    };
    // Integer channels outside the range are clamped (300 to 255, -5 to 0), but a fractional
    // channel or a wrong count refuses the whole text. Alpha is a fraction: 0.5 * 255 = 127.5
    // rounds to 128.
    const Case cases[] = {
        {"#F80", 255, 136, 0, 255},       {"#ff8800", 255, 136, 0, 255},     {"#ff880080", 255, 136, 0, 128},
        {"#ff88", 1, 2, 3, 4},            {"#ggg", 1, 2, 3, 4},              {"rgb(255, 0, 0)", 255, 0, 0, 255},
        {"rgba(0 0 255 0.5)", 0, 0, 255, 128}, {"rgb(300,-5,10)", 255, 0, 10, 255}, {"rgb(1.5, 2, 3)", 1, 2, 3, 4},
        {"rgb(1,2)", 1, 2, 3, 4},         {"rgb 1,2,3", 1, 2, 3, 4},         {" Red ", 255, 0, 0, 255},
        {"Transparent", 0, 0, 0, 0},      {"pink", 1, 2, 3, 4},              {"green", 0, 128, 0, 255},
    };
    for (const auto& c : cases) {
        const Rgba got = parseColor(c.text, fallback);
        EXPECT_EQ((std::array<int, 4>{got.r, got.g, got.b, got.a}), (std::array<int, 4>{c.r, c.g, c.b, c.a})) << c.text;
    }
    EXPECT_TRUE(parseColor("transparent", fallback).valid);
}

TEST(ReportColors, IsoTextsReadWholeAndInRange) {
    EXPECT_TRUE(parseIsoDateTime("2024-02-29"));
    EXPECT_FALSE(parseIsoDateTime("2023-02-29"));
    EXPECT_FALSE(parseIsoDateTime("2024-03-01T10:15:00."));
    EXPECT_TRUE(parseIsoDateTime("2024-03-01T10:15:60"));
    EXPECT_FALSE(parseIsoDateTime("2024-03-01T24:00"));
    EXPECT_FALSE(parseIsoDateTime("2024-03-01T10:15:00Zjunk"));
    const auto frac = parseIsoDateTime("2024-03-01T10:15:00.1234Z");
    ASSERT_TRUE(frac);
    // Digits beyond milliseconds are cut off, and whole seconds vanish in the remainder, which
    // leaves 123.
    EXPECT_DOUBLE_EQ(std::fmod(frac->epochMs, 1000.0), 123.0);
    // Two o'clock at two hours ahead of UTC is midnight UTC, hence epoch 0; the offset may omit
    // its colon.
    const auto offset = parseIsoDateTime("1970-01-01T02:00+0200");
    ASSERT_TRUE(offset);
    EXPECT_DOUBLE_EQ(offset->epochMs, 0.0);
}

TEST(ReportContext, RowSetsScopesAndDefaults) {
    ReportContext c;
    // Unknown names share one empty row set, and asking for them must not create an entry, as
    // hasDataset confirms.
    EXPECT_EQ(&c.dataset("a"), &c.dataset("b"));
    EXPECT_TRUE(c.dataset("a").empty());
    EXPECT_FALSE(c.hasDataset("a"));
    EXPECT_TRUE(c.findValue("x").is_null());
    EXPECT_EQ(c.pageNumber(), 1);
    EXPECT_EQ(c.pageCount(), 1);
    // Popping with no open scope must leave the stack usable for the pushes that follow.
    c.popGroupScope();
    c.pushGroupScope("o", 0, 10);
    // An inner scope on the same dataset hides the outer one until it is popped, when 0 to 10
    // applies again.
    c.pushGroupScope("o", 3, 5);
    EXPECT_EQ(c.findGroupScope("o"), (std::pair<std::uint64_t, std::uint64_t>(3, 5)));
    c.popGroupScope();
    EXPECT_EQ(c.findGroupScope("o"), (std::pair<std::uint64_t, std::uint64_t>(0, 10)));
    c.setDataset("a", ReportRows{1, 2});
    c.setDataset("a", ReportRows{3});
    EXPECT_EQ(c.dataset("a").size(), 1u);
}
