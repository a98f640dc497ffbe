/*
 * Tests the scaling functions without a provider or database. Property maps are first read into a
 * ScalingConfig, with an error code, key and message for bad settings. That configuration then
 * drives the forward conversion of readings, the reverse conversion of written values and the
 * deadband decision. The caller owns the FilterState, so successive calls with the same state
 * depend on each other. Conversion tests fill the configuration by hand, which keeps them
 * independent of property parsing.
 */
#include "core/tags/Scaling.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

using namespace arvane::core;

namespace {

// Gives the braces in the table rows a definite type, so each case can spell its map inline.
TagPropertyMap props(std::initializer_list<std::pair<const std::string, TagValue>> init) { return init; }

// Each error has a fixed code and names the property to correct. A bad scale part leaves the mode
// Off, so a half-valid configuration does not alter readings.
TEST(ScalingConfig, ErrorCodesAndMessages) {
    struct Case {
        const char* name;
        TagPropertyMap map;
        std::uint8_t code;
        std::string key;
        std::string message;
        std::uint8_t scaleMode;
    } cases[] = {
        {"empty", {}, 0, "", "", ScaleOff},
        {"lower-case mode accepted", props({{"ScaleMode", std::string("linear")}}), 0, "", "", ScaleLinear},
        {"mode as number", props({{"ScaleMode", std::int32_t{1}}}), 1, "ScaleMode",
         "ScaleMode must be Off, Linear, SquareRoot, ExponentialFilter or BitInversion", ScaleOff},
        {"spaced mode", props({{"ScaleMode", std::string(" Linear")}}), 1, "ScaleMode", "", ScaleOff},
        {"both modes bad: first wins",
         props({{"ScaleMode", std::string("x")}, {"ClampMode", std::string("y")}}), 1, "ScaleMode", "", ScaleOff},
        {"clamp bad", props({{"ClampMode", std::string("Clamp")}}), 2, "ClampMode",
         "ClampMode must be No_Clamp, Clamp_Low, Clamp_High or Clamp_Both", ScaleOff},
        {"deadband mode bad", props({{"DeadbandMode", std::string("Rel")}}), 3, "DeadbandMode",
         "DeadbandMode must be Absolute, Percent or Off", ScaleOff},
        {"digits text is not a number", props({{"RawLow", std::string("5")}}), 4, "RawLow",
         "RawLow must be a number", ScaleOff},
        {"bool is not a number", props({{"RawHigh", true}}), 4, "RawHigh", "RawHigh must be a number", ScaleOff},
        {"NaN is not a number", props({{"ScaledLow", std::nan("")}}), 4, "ScaledLow", "", ScaleOff},
        {"raw range empty",
         props({{"ScaleMode", std::string("Linear")}, {"RawLow", 4.0}, {"RawHigh", std::int32_t{4}}}), 5, "RawHigh",
         "RawLow and RawHigh must differ for Linear and SquareRoot scaling", ScaleOff},
        {"Off with empty range is fine", props({{"RawLow", 4.0}, {"RawHigh", 4.0}}), 0, "", "", ScaleOff},
        {"scaled range empty", props({{"ScaleMode", std::string("SquareRoot")}, {"ScaledHigh", 0.0}}), 6,
         "ScaledHigh", "ScaledLow and ScaledHigh must differ for Linear and SquareRoot scaling", ScaleOff},
        {"filter factor missing", props({{"ScaleMode", std::string("ExponentialFilter")}}), 7, "ScaleFactor",
         "ScaleFactor must be greater than 0 and at most 1 for ExponentialFilter (it is the weight given to each "
         "new reading)",
         ScaleOff},
        {"filter factor 1.5", props({{"ScaleMode", std::string("ExponentialFilter")}, {"ScaleFactor", 1.5}}), 7,
         "ScaleFactor", "", ScaleOff},
        {"filter factor 1", props({{"ScaleMode", std::string("ExponentialFilter")}, {"ScaleFactor", 1.0f}}), 0, "",
         "", ScaleExponentialFilter},
        {"percent with equal eng range",
         props({{"DeadbandMode", std::string("Percent")}, {"EngLow", 0.0}, {"EngHigh", 0.0}, {"Deadband", 1.0}}), 8,
         "EngHigh", "EngLow and EngHigh must differ for a Percent deadband (the percent is of that range)", ScaleOff},
        {"percent with text EngLow",
         props({{"DeadbandMode", std::string("Percent")}, {"EngLow", std::string("0")}}), 4, "EngLow",
         "EngLow must be a number", ScaleOff},
    };
    for (const auto& c : cases) {
        const auto cfg = readScalingConfig(c.map);
        EXPECT_EQ(cfg.errorCode, c.code) << c.name;
        EXPECT_EQ(cfg.errorKey, c.key) << c.name;
        // Checked for errors as well: Linear with raw limits 4.0 and integer 4 reports code 5 and
        // must fall back to Off.
        EXPECT_EQ(cfg.scaleMode, c.scaleMode) << c.name;
        // An empty message in the table means that the text is not compared for that row, not that
        // none is expected.
        if (!c.message.empty()) {
            EXPECT_EQ(scalingConfigError(c.map).value_or(""), c.message) << c.name;
        }
        if (c.code == 0) {
            EXPECT_FALSE(scalingConfigError(c.map)) << c.name;
        }
    }
    // Code 0 means no error and 9 lies past the last code used here. Both give an empty message.
    EXPECT_EQ(scalingErrorMessage(0, "x"), "");
    EXPECT_EQ(scalingErrorMessage(9, "x"), "");
}

TEST(ScalingConfig, RangesDefaultsAndDeadbands) {
    // Limits are stored as a low end and a span: 0 to 20 gives 20. The scaled limits are not set
    // and default to a span of 10.
    auto cfg = readScalingConfig(props({{"ScaleMode", std::string("Linear")}, {"RawHigh", 20.0}}));
    EXPECT_EQ(cfg.rawLow, 0.0);
    EXPECT_EQ(cfg.rawSpan, 20.0);
    EXPECT_EQ(cfg.scaledSpan, 10.0);

    cfg = readScalingConfig(props({{"RawLow", 4.0}, {"RawHigh", 4.0}}));
    // Equal limits are allowed while scaling is Off, and the span becomes 1.0 instead of 0, so it
    // stays usable as a divisor.
    EXPECT_EQ(cfg.rawSpan, 1.0);

    // Mode names are matched without regard to case. With no engineering limits set, the
    // percentage is taken of a range of 100.
    cfg = readScalingConfig(props({{"DeadbandMode", std::string("percent")}, {"Deadband", 2.0}}));
    EXPECT_EQ(cfg.deadbandMode, DeadbandPercent);
    EXPECT_EQ(cfg.deadband, 2.0);
    EXPECT_EQ(cfg.deadbandRange, 100.0);

    // A negative number, a text and zero all switch the deadband off without raising an error,
    // unlike a bad scaling limit.
    for (const TagValue& bad : {TagValue{-2.0}, TagValue{std::string("3")}, TagValue{0.0}}) {
        cfg = readScalingConfig(TagPropertyMap{{"Deadband", bad}});
        EXPECT_EQ(cfg.deadband, 0.0);
        EXPECT_EQ(cfg.errorCode, 0);
    }
    // A bad scale part leaves the deadband working, and the reverse.
    cfg = readScalingConfig(props({{"ScaleMode", std::string("?")}, {"Deadband", 0.5}}));
    EXPECT_EQ(cfg.deadband, 0.5);
    cfg = readScalingConfig(props({{"ScaleMode", std::string("Linear")}, {"DeadbandMode", std::string("?")},
                                   {"Deadband", 0.5}}));
    EXPECT_EQ(cfg.scaleMode, ScaleLinear);
    // An unknown deadband mode disables the deadband, although its amount of 0.5 is valid.
    EXPECT_EQ(cfg.deadband, 0.0);
    cfg = readScalingConfig(props({{"DeadbandMode", std::string("Off")}, {"Deadband", 0.5}}));
    EXPECT_EQ(cfg.deadband, 0.0);
}

TEST(ScalingConfig, KeysAndKinds) {
    // The list holds fewer names than isScalingKey accepts: eight against the eleven tried below.
    EXPECT_EQ(scalingKeys().size(), 8u);
    for (const char* k : {"ScaleMode", "RawLow", "RawHigh", "ScaledLow", "ScaledHigh", "ClampMode", "ScaleFactor",
                          "DeadbandMode", "Deadband", "EngLow", "EngHigh"}) {
        EXPECT_TRUE(isScalingKey(k)) << k;
    }
    EXPECT_FALSE(isScalingKey("scalemode"));
    // Deadband and engineering limits are scaling keys but not scale settings. The scale settings
    // are the ones that shape the converted value, such as ScaleFactor.
    EXPECT_FALSE(isScaleSettingKey("Deadband"));
    EXPECT_FALSE(isScaleSettingKey("EngLow"));
    EXPECT_TRUE(isScaleSettingKey("ScaleFactor"));
    // An empty result means that scaling is allowed. The match is exact, so "Device" with a
    // capital is refused.
    EXPECT_FALSE(checkScalingApplies("device"));
    EXPECT_FALSE(checkScalingApplies("expression"));
    EXPECT_EQ(checkScalingApplies("").value_or(""),
              "Scaling applies to device and expression tags only; this is a memory tag, which holds the value "
              "written to it");
    EXPECT_TRUE(checkScalingApplies("Device"));
    EXPECT_TRUE(checkScalingApplies("memory"));
}

// Maps raw 4 to 20 onto 0 to 100. The low end differs from 0, so a forgotten offset would show in
// the results.
ScalingConfig linear(std::uint8_t clamp) {
    ScalingConfig c;
    c.scaleMode = ScaleLinear;
    c.clampMode = clamp;
    c.rawLow = 4;
    c.rawSpan = 16;
    c.scaledLow = 0;
    c.scaledSpan = 100;
    return c;
}

// Accepts both floating-point results. Index 3 is float and the other branch expects double, so
// any other type throws and fails the test.
double asD(const TagValue& v) { return v.index() == 3 ? std::get<float>(v) : std::get<double>(v); }

// Clamping applies to the scaled result and each side is separate: ClampLow lifts -25 to 0 but
// lets 125 through, and ClampHigh cuts 125 to 100.
TEST(ApplyScaling, LinearAndSquareRootTable) {
    struct Case {
        std::uint8_t clamp;
        TagValue raw;
        double expected;
    } cases[] = {
        {NoClamp, 12.0, 50}, {NoClamp, 4.0, 0},    {NoClamp, 0.0, -25},  {ClampLow, 0.0, 0},
        {ClampBoth, 0.0, 0}, {ClampLow, 24.0, 125}, {ClampHigh, 24.0, 100},
    };
    FilterState st;
    // Raw 12 gives (12 - 4) / 16 * 100 = 50, and raw 0 gives (0 - 4) / 16 * 100 = -25.
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(asD(applyScaling(linear(c.clamp), c.raw, false, st)), c.expected);
    EXPECT_EQ(applyScaling(linear(NoClamp), std::int32_t{12}, false, st).index(), 4u);  // integers become doubles
    // A float input stays a float, while text cannot be scaled and passes through unchanged.
    EXPECT_EQ(applyScaling(linear(NoClamp), 12.0f, false, st).index(), 3u);
    EXPECT_EQ(applyScaling(linear(NoClamp), std::string("x"), false, st), TagValue{std::string("x")});

    ScalingConfig sq;
    sq.scaleMode = ScaleSquareRoot;
    sq.rawSpan = 100;
    sq.scaledSpan = 10;
    // The root is taken of the position within the raw range: sqrt(25 / 100) * 10 = 5. Below the
    // low end the sign is put back after the root, so -25 gives -5 and not NaN.
    EXPECT_DOUBLE_EQ(asD(applyScaling(sq, 25.0, false, st)), 5.0);
    EXPECT_DOUBLE_EQ(asD(applyScaling(sq, -25.0, false, st)), -5.0);
}

// One FilterState runs through the filter calls, so their order is part of the test.
TEST(ApplyScaling, FilterAndBitInversion) {
    ScalingConfig f;
    f.scaleMode = ScaleExponentialFilter;
    f.scaleFactor = 0.5;
    FilterState st;
    EXPECT_DOUBLE_EQ(asD(applyScaling(f, 10.0, false, st)), 10.0);
    EXPECT_DOUBLE_EQ(asD(applyScaling(f, 20.0, false, st)), 15.0);
    // Each result is half the new reading plus half the previous result: 10, then 15, then 0.5 *
    // 20 + 0.5 * 15 = 17.5.
    EXPECT_DOUBLE_EQ(asD(applyScaling(f, 20.0, false, st)), 17.5);
    EXPECT_DOUBLE_EQ(asD(applyScaling(f, 99.0, true, st)), 99.0);  // bypass leaves the state alone
    // Feeding the current state back must return it. Had the bypassed 99 been blended in, the
    // result would be different.
    EXPECT_DOUBLE_EQ(asD(applyScaling(f, 17.5, false, st)), 17.5);
    // NaN is returned but not remembered. Once stored, it would turn every later average into NaN.
    EXPECT_TRUE(std::isnan(asD(applyScaling(f, std::nan(""), false, st))));
    EXPECT_DOUBLE_EQ(st.last, 17.5);

    ScalingConfig b;
    b.scaleMode = ScaleBitInversion;
    EXPECT_EQ(applyScaling(b, true, false, st), TagValue{false});
    // Inverting all bits of 0 gives -1 in two's complement, and the integer width is kept. A
    // double has no bits to invert in this sense and passes through.
    EXPECT_EQ(applyScaling(b, std::int32_t{0}, false, st), TagValue{std::int32_t{-1}});
    EXPECT_EQ(applyScaling(b, std::int64_t{0}, false, st), TagValue{std::int64_t{-1}});
    EXPECT_EQ(applyScaling(b, 2.0, false, st), TagValue{2.0});
}

// The last argument is the index of the raw type in TagValue: 1 and 2 are the 32-bit and 64-bit
// integers, 3 is float and 4 is double.
TEST(UnscaleValue, ConvertsToTheRawTypeOrRefuses) {
    // Half of the scaled range is half of the raw range: 4 + 50 / 100 * 16 = 12.
    auto r = unscaleValue(linear(NoClamp), 50.0, 1);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->value, TagValue{std::int32_t{12}});
    EXPECT_FALSE(r->clamped);

    // The written 150 is first cut to 100 and then converted, which gives 4 + 16 = 20. The flag
    // tells the caller that the value was altered.
    r = unscaleValue(linear(ClampHigh), 150.0, 1);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->value, TagValue{std::int32_t{20}});
    EXPECT_TRUE(r->clamped);

    // Without a clamp the line simply continues: 4 + 150 / 100 * 16 = 28.
    r = unscaleValue(linear(NoClamp), 150.0, 1);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->value, TagValue{std::int32_t{28}});

    // Halves go up: -2.5 -> -2.
    ScalingConfig id;
    // The default spans are equal, so the value passes through unscaled and only the rounding to
    // an integer is tested.
    id.scaleMode = ScaleLinear;
    r = unscaleValue(id, -2.5, 1);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->value, TagValue{std::int32_t{-2}});

    // Without a raw type the written value's type is used.
    r = unscaleValue(linear(NoClamp), 50.0f, std::nullopt);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->value.index(), 3u);

    // A raw value the device type cannot hold is refused, never sent as another type.
    ScalingConfig big;
    big.scaleMode = ScaleLinear;
    // With a scaled span of 1, each unit written stands for 1e9 raw units.
    big.rawSpan = 1e9;
    EXPECT_FALSE(unscaleValue(big, 3.0, 1));                               // 3e9 does not fit 32 bits
    EXPECT_TRUE(unscaleValue(big, 3.0, 2));                                // but fits 64 bits
    EXPECT_FALSE(unscaleValue(big, 1e30, 2));                              // beyond 64 bits
    // Infinity is refused even for a double, which could hold it.
    EXPECT_FALSE(unscaleValue(big, std::numeric_limits<double>::infinity(), 4));
    big.rawSpan = 1e300;
    EXPECT_FALSE(unscaleValue(big, 1.0, 3));                               // beyond float

    ScalingConfig off;
    // With scaling Off the raw type argument is not applied: 7.5 stays a double although type 1
    // was asked for.
    r = unscaleValue(off, 7.5, 1);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->value, TagValue{7.5});
    ScalingConfig inv;
    inv.scaleMode = ScaleBitInversion;
    // Inversion is its own reverse, so the write path applies the same operation as the read path.
    EXPECT_EQ(unscaleValue(inv, std::int32_t{0}, 1)->value, TagValue{std::int32_t{-1}});
}

// The difference must exceed the deadband: a step of exactly 0.5 is held back and 0.6 passes.
TEST(Deadband, AbsoluteAndPercent) {
    ScalingConfig a;
    a.deadband = 0.5;
    EXPECT_FALSE(passesDeadband(a, TagValue{10.0}, 10.5));
    EXPECT_TRUE(passesDeadband(a, TagValue{10.0}, 10.6));
    EXPECT_TRUE(passesDeadband(a, TagValue{std::int32_t{10}}, 10.6));  // alternative changed
    // With no earlier value there is nothing to compare with, so the first one passes. An earlier
    // NaN passes too, otherwise a tag could stay stuck on it.
    EXPECT_TRUE(passesDeadband(a, std::nullopt, 10.0));
    EXPECT_TRUE(passesDeadband(a, TagValue{std::nan("")}, 10.0));
    EXPECT_TRUE(passesDeadband(a, TagValue{true}, false));

    ScalingConfig p;
    p.deadbandMode = DeadbandPercent;
    p.deadband = 1.0;
    p.deadbandRange = 200.0;
    // One percent of a range of 200 is 2, so 10 to 12 is held back and 10 to 12.2 passes.
    EXPECT_FALSE(passesDeadband(p, TagValue{10.0}, 12.0));
    EXPECT_TRUE(passesDeadband(p, TagValue{10.0}, 12.2));

    // A NaN deadband does not block anything, so a broken setting lets values through instead of
    // hiding them.
    EXPECT_TRUE(passesAbsoluteDeadband(TagValue{10.0}, 10.1, std::nan("")));
    // Text, negative, infinite and absent settings all become 0, which means no deadband. Integers
    // are accepted as numbers.
    EXPECT_EQ(positiveFiniteNumber(TagValue{std::string("5")}), 0.0);
    EXPECT_EQ(positiveFiniteNumber(TagValue{std::int32_t{3}}), 3.0);
    EXPECT_EQ(positiveFiniteNumber(TagValue{-1.0}), 0.0);
    EXPECT_EQ(positiveFiniteNumber(TagValue{std::numeric_limits<double>::infinity()}), 0.0);
    EXPECT_EQ(positiveFiniteNumber(std::nullopt), 0.0);
}

}  // namespace
