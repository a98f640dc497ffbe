/*
 * Covers comparing tag values and turning numbers into text and back. The writer gives the fewest
 * digits that still read back to the same bits, so writer and parsers are tested against each
 * other over edge values and random bit patterns. The parsers take a number from the front of a
 * text and ignore what follows, but return nothing when there is no number or it does not fit the
 * type.
 */
#include "core/base/ValueText.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include <gtest/gtest.h>

using namespace arvane::core;

namespace {

template <class F>
bool sameBits(F a, F b) {
    // Bytes are compared because == would call 0.0 and -0.0 equal, and the round trip has to keep
    // the sign of zero.
    return std::memcmp(&a, &b, sizeof(F)) == 0;
}

TEST(TagValueEquals, ComparesByAlternativeThenValue) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Two rows rule out a simple comparison: NaN equals NaN, which == denies, and 0.0 equals -0.0,
    // which comparing bits denies.
    struct Case {
        TagValue a, b;
        bool equal;
    } cases[] = {
        {true, true, true},
        {true, false, false},
        {std::int32_t{5}, std::int32_t{5}, true},
        {std::int32_t{5}, std::int64_t{5}, false},  // different alternatives never match
        {std::int64_t{-7}, std::int64_t{-7}, true},
        {1.5f, 1.5f, true},
        {nan, nan, true},
        {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::quiet_NaN(), true},
        {nan, 0.0, false},
        {0.0, -0.0, true},
        {std::string("a:b"), std::string("a:b"), true},
        {std::string("a"), std::string("A"), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tagValueEquals(c.a, c.b), c.equal) << c.a.index() << "/" << c.b.index();
    }
}

TEST(ShortestNumberText, MatchesTheWrittenForms) {
    // Whole values carry no ".0" here, so 100 is "100", unlike in the JSON writer. Exponents have
    // at least two digits, as in "1e-07".
    struct Case {
        double value;
        const char* text;
    } cases[] = {
        {1.5, "1.5"},     {100, "100"},    {0.1, "0.1"}, {1.0 / 3.0, "0.3333333333333333"},
        {1e20, "1e+20"},  {1e-7, "1e-07"}, {0.0, "0"},   {-0.0, "-0"},
        {-2.25, "-2.25"}, {123456789012.0, "123456789012"},
    };
    for (const auto& c : cases) EXPECT_EQ(shortestNumberText(c.value), c.text);
    EXPECT_EQ(shortestNumberText(2.5f), "2.5");
    // The float has its own shortest form; widened to double first, it would need the digits
    // 0.10000000149011612.
    EXPECT_EQ(shortestNumberText(0.1f), "0.1");
    EXPECT_EQ(shortestNumberText(std::numeric_limits<double>::quiet_NaN()), "nan");
    // Negating a NaN flips its sign bit, and the text shows that sign.
    EXPECT_EQ(shortestNumberText(-std::numeric_limits<double>::quiet_NaN()), "-nan");
    EXPECT_EQ(shortestNumberText(std::numeric_limits<float>::infinity()), "inf");
    EXPECT_EQ(shortestNumberText(-std::numeric_limits<double>::infinity()), "-inf");
}

TEST(ShortestNumberText, EveryDoubleAndFloatRoundTripsBitForBit) {
    std::vector<double> doubles = {std::numeric_limits<double>::max(),        std::numeric_limits<double>::min(),
                                   std::numeric_limits<double>::denorm_min(), -std::numeric_limits<double>::denorm_min(),
                                   2.2250738585072009e-308,  // largest subnormal
                                   1e300, -1e-300, 1.0 / 3.0, 0.0, -0.0,
                                   std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
    std::vector<float> floats = {std::numeric_limits<float>::max(),        std::numeric_limits<float>::min(),
                                 std::numeric_limits<float>::denorm_min(), -std::numeric_limits<float>::denorm_min(),
                                 1.17549421e-38f, 1.0f / 3.0f, 0.0f, -0.0f, 16777217.0f};
    std::mt19937_64 rng(12345);
    for (int i = 0; i < 20000; ++i) {
        // Random bits, not random values, spread the samples over the whole exponent range, from
        // tiny to huge numbers.
        const std::uint64_t bits = rng();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        // A NaN is written as "nan" or "-nan", which leaves no room for its payload bits, so it
        // cannot be held to a bit-for-bit round trip.
        if (!std::isnan(d)) doubles.push_back(d);
        // The shift and the cast keep bits 17 to 48 of the same draw, which makes 32 bits for the
        // float.
        const auto fbits = static_cast<std::uint32_t>(bits >> 17);
        float f;
        std::memcpy(&f, &fbits, sizeof f);
        if (!std::isnan(f)) floats.push_back(f);
    }
    for (double d : doubles) {
        const auto back = parseDoubleText(shortestNumberText(d));
        ASSERT_TRUE(back.has_value()) << shortestNumberText(d);
        EXPECT_TRUE(sameBits(*back, d)) << shortestNumberText(d);
    }
    for (float f : floats) {
        const auto back = parseFloatText(shortestNumberText(f));
        ASSERT_TRUE(back.has_value()) << shortestNumberText(f);
        EXPECT_TRUE(sameBits(*back, f)) << shortestNumberText(f);
    }
    // NaN is checked apart from the loop, for being a NaN and for keeping its sign.
    const auto nan = parseDoubleText(shortestNumberText(-std::numeric_limits<double>::quiet_NaN()));
    ASSERT_TRUE(nan && std::isnan(*nan));
    EXPECT_TRUE(std::signbit(*nan));
}

TEST(ParseNumberText, LenientPrefixesAndRangeChecks) {
    // Leading spaces and one sign are skipped and reading stops at the first character that does
    // not belong, so "  42abc" gives 42. A second sign, as in "+-1", leaves no number at all.
    EXPECT_EQ(parseInt32Text("  42abc"), 42);
    EXPECT_EQ(parseInt32Text("+7"), 7);
    EXPECT_EQ(parseInt32Text("-2147483648"), std::numeric_limits<std::int32_t>::min());
    EXPECT_FALSE(parseInt32Text("2147483648"));
    EXPECT_FALSE(parseInt32Text("abc"));
    EXPECT_FALSE(parseInt32Text(""));
    EXPECT_FALSE(parseInt32Text("+-1"));
    EXPECT_EQ(parseInt64Text("5000000000"), 5000000000LL);
    EXPECT_FALSE(parseInt64Text("9223372036854775808"));
    EXPECT_EQ(parseDoubleText(" 1.5xyz"), 1.5);
    EXPECT_EQ(parseDoubleText("-1e-07"), -1e-7);
    EXPECT_FALSE(parseDoubleText("x1"));
    EXPECT_FALSE(parseDoubleText("1e999"));  // overflow
    // Out of range means no value, not infinity or zero: 1e39 lies above the float maximum of
    // about 3.4e38, though a double would hold it.
    EXPECT_FALSE(parseFloatText("1e39"));
    EXPECT_FALSE(parseFloatText("1e-50"));  // below the smallest subnormal float
    EXPECT_TRUE(parseDoubleText("inf") && std::isinf(*parseDoubleText("inf")));
}

}  // namespace
