/*
 * Pins down the edge cases of the text helpers: ASCII-only folding and trimming, three number
 * readers of differing strictness, UTF-8 conversion and float widening. Inputs and expected
 * results sit side by side, and the tests share nothing but kInf.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "transforms/TextHelpers.h"
#include "core/base/Ascii.h"

namespace arvane::transforms {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(TextHelpers, CaseFoldingAndTrimmingTouchOnlyAscii) {
    // The literal is split because a hex escape takes every hex digit after it, so BC would
    // otherwise join \x84.
    EXPECT_EQ(core::lowerAscii("\xC3\x84" "BC"), "\xC3\x84" "bc");
    EXPECT_EQ(trimWhitespace(" \t\r\n\vabc \f"), "abc");
    EXPECT_EQ(trimWhitespace("\xC2\xA0"), "\xC2\xA0");
    EXPECT_EQ(trimWhitespace("   "), "");
}

TEST(TextHelpers, ParseNumberTextAcceptsOnlyWholeNumbers) {
    struct Case {
        const char* text;
        bool ok;
        double value;
    };
    const Case cases[] = {
        {" 12 ", true, 12},       {"-Infinity", true, -kInf}, {"+.5", true, 0.5}, {"1e400", true, kInf},
        {"1e-400", true, 0},      {"0x1F", true, 31},         {"5.", true, 5},    {"5.e3", true, 5000},
        {"-0x10", false, 0},      {"1_000", false, 0},        {"12abc", false, 0}, {"NaN", false, 0},
        {"infinity", false, 0},   {".", false, 0},            {"e5", false, 0},   {"1e", false, 0},
        {"1e+", false, 0},        {"+", false, 0},            {"", false, 0},     {"0x", false, 0},
    };
    for (const auto& c : cases) {
        // The odd start value shows that a rejected text leaves out untouched, while a case like
        // 1e-400 really stores 0.
        double out = -99;
        EXPECT_EQ(parseNumberText(c.text, out), c.ok) << c.text;
        EXPECT_EQ(out, c.ok ? c.value : -99) << c.text;
    }
}

TEST(TextHelpers, LooksNumericPretestsCharacters) {
    double out = 0;
    EXPECT_TRUE(looksNumeric("0x1F", out));
    EXPECT_EQ(out, 31);
    EXPECT_FALSE(looksNumeric("Infinity", out));
    EXPECT_FALSE(looksNumeric(" 1", out));
    EXPECT_FALSE(looksNumeric("-", out));
    EXPECT_TRUE(looksNumeric("-.5", out));
    EXPECT_EQ(out, -0.5);
}

TEST(TextHelpers, DecimalTextToDoubleNormalisesAndReadsAPrefix) {
    struct Case {
        const char* text;
        double value;
        const char* after;
    };
    // The function edits its argument as well as returning a value: 1.e3 becomes 1.0e3 and gives
    // 1000. Text with no readable prefix gives 0 and stays as it was, and a leading plus counts as
    // unreadable.
    const Case cases[] = {{".5", 0.5, "0.5"},  {"7.", 7, "7.0"},      {"12abc", 12, "12abc"}, {"abc", 0, "abc"},
                          {"+3", 0, "+3"},     {"1e-400", 0, "1e-400"}, {"1e400", kInf, "1e400"},
                          {"-1e400", -kInf, "-1e400"}, {"inf", kInf, "inf"}, {"1.e3", 1000, "1.0e3"}};
    for (const auto& c : cases) {
        std::string text = c.text;
        EXPECT_EQ(decimalTextToDouble(text), c.value) << c.text;
        EXPECT_EQ(text, c.after) << c.text;
    }
    // The digit 1 stands at decimal place 401, far below the smallest double, so the result
    // underflows to 0.
    std::string tiny = "." + std::string(400, '0') + "1";
    EXPECT_EQ(decimalTextToDouble(tiny), 0);
}

TEST(TextHelpers, Utf8RoundTripAndBadBytes) {
    EXPECT_EQ(decodeUtf8("a\xC3"), (std::vector<std::uint32_t>{'a', 0xFFFD}));
    EXPECT_EQ(decodeUtf8("\xE2\x82\xAC"), (std::vector<std::uint32_t>{0x20AC}));
    EXPECT_EQ(decodeUtf8("\x80"), (std::vector<std::uint32_t>{0xFFFD}));
    // A cut-off sequence gives one U+FFFD for each byte, not one for the whole sequence.
    EXPECT_EQ(decodeUtf8("\xE2\x82"), (std::vector<std::uint32_t>{0xFFFD, 0xFFFD}));
    EXPECT_EQ(encodeUtf8({0x1F600}), "\xF0\x9F\x98\x80");
    EXPECT_EQ(encodeUtf8(decodeUtf8("h\xC3\xA9llo \xE2\x82\xAC")), "h\xC3\xA9llo \xE2\x82\xAC");
}

TEST(TextHelpers, ShortestFloatAsDouble) {
    // Plain widening of 1.1f gives about 1.10000002, so this holds only if the short decimal form
    // decides the double.
    EXPECT_EQ(shortestFloatAsDouble(1.1f), 1.1);
    EXPECT_EQ(shortestFloatAsDouble(0.1f), 0.1);
    EXPECT_EQ(shortestFloatAsDouble(0.0f), 0.0);
    EXPECT_EQ(shortestFloatAsDouble(std::numeric_limits<float>::infinity()), kInf);
}

}  // namespace
}  // namespace arvane::transforms
