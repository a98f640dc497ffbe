/*
 * Pins down how a TagValue turns into JSON and back. Writing keeps a float's own short digits,
 * gives whole floating-point numbers a ".0" and turns NaN and infinity into null. Reading goes by
 * the size of the number, not by the type that was written, so a value can come back as another
 * alternative with the same text. The last test holds the direct string writer to the output of
 * nlohmann's own dump.
 */
#include "core/base/ValueJson.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/ValueText.h"

using namespace arvane::core;
using nlohmann::json;

namespace {

TEST(ValueJson, WritesEveryAlternativeAsItsShortestJson) {
    constexpr auto nanF = std::numeric_limits<float>::quiet_NaN();
    constexpr auto infD = std::numeric_limits<double>::infinity();
    // NaN and the infinities have no JSON form, hence null. 16777217 is 2^24 + 1, which a float
    // cannot hold, so that literal is already 16777216 before the writer sees it. The string "5"
    // keeps its quotes and stays apart from the number 5.
    struct Case {
        TagValue value;
        const char* text;
    } cases[] = {
        {true, "true"},
        {false, "false"},
        {std::int32_t{-5}, "-5"},
        {std::numeric_limits<std::int32_t>::min(), "-2147483648"},
        {std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
        {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
        {0.1f, "0.1"},  // not the double it widens to, 0.10000000149011612
        {-3.4028235e38f, "-3.4028235e+38"},
        {1e-45f, "1e-45"},  // the smallest subnormal float
        {16777217.0f, "16777216.0"},
        {2.5f, "2.5"},
        {0.1, "0.1"},
        {1.0 / 3.0, "0.3333333333333333"},
        {5.0, "5.0"},
        {-0.0, "-0.0"},
        {nanF, "null"},
        {-std::numeric_limits<float>::infinity(), "null"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {infD, "null"},
        {std::string("a \"quoted\" \xC3\xA9"), "\"a \\\"quoted\\\" \xC3\xA9\""},
        {std::string(), "\"\""},
        {std::string("5"), "\"5\""},
    };
    for (const auto& c : cases) EXPECT_EQ(tagValueToJson(c.value).dump(), c.text) << "alternative " << c.value.index();
}

TEST(ValueJson, AFloatReadsBackFromItsJsonToTheSameBits) {
    // A fixed seed gives the same 20000 bit patterns on each run, so a failure can be repeated.
    std::mt19937 bits(7);
    for (int i = 0; i < 20000; ++i) {
        const std::uint32_t raw = bits();
        float f;
        static_assert(sizeof f == sizeof raw);
        std::memcpy(&f, &raw, sizeof f);
        // Non-finite floats are written as null, from which get<double> would throw.
        if (!std::isfinite(f)) continue;
        const std::string text = tagValueToJson(TagValue(f)).dump();
        ASSERT_EQ(static_cast<float>(json::parse(text).get<double>()), f) << text;
        // The JSON number is the float's own shortest text read as a double,
        // not the float widened.
        ASSERT_EQ(json::parse(text).get<double>(), parseDoubleText(shortestNumberText(f)).value()) << text;
    }
}

TEST(ValueJson, ReadsWhatACallerSendsAsTheNarrowestFittingValue) {
    // Whole numbers take int32 if they fit, then int64, then double: 2147483648 is one past the
    // int32 maximum and becomes int64. A fraction part of zero does not prevent this, so 5.0 reads
    // as int32 5. 9.2233720368547758e18 is 2^63, one past the int64 maximum, and stays a double,
    // while its negative is exactly the int64 minimum.
    struct Case {
        const char* text;
        std::optional<TagValue> value;
    } cases[] = {
        {"true", TagValue(true)},
        {"\"text\"", TagValue(std::string("text"))},
        {"\"5\"", TagValue(std::string("5"))},
        {"5", TagValue(std::int32_t{5})},
        {"-2147483648", TagValue(std::int32_t{-2147483647 - 1})},
        {"2147483648", TagValue(std::int64_t{2147483648LL})},
        {"-2147483649", TagValue(std::int64_t{-2147483649LL})},
        {"9223372036854775807", TagValue(std::numeric_limits<std::int64_t>::max())},
        {"-9223372036854775808", TagValue(std::numeric_limits<std::int64_t>::min())},
        {"9223372036854775808", TagValue(9223372036854775808.0)},  // past int64: a double
        {"18446744073709551615", TagValue(18446744073709551615.0)},
        {"5.0", TagValue(std::int32_t{5})},
        {"4294967296.0", TagValue(std::int64_t{4294967296LL})},
        {"9.2233720368547758e18", TagValue(9223372036854775808.0)},
        {"-9.2233720368547758e18", TagValue(std::numeric_limits<std::int64_t>::min())},
        {"0.1", TagValue(0.1)},
        {"-1.5e300", TagValue(-1.5e300)},
        {"null", std::nullopt},
        {"[1,2]", std::nullopt},
        {"[]", std::nullopt},
        {"{\"value\":1}", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto read = tagValueFromJson(json::parse(c.text));
        // Once both sides agree on having a value, a present read means c.value may be
        // dereferenced below.
        ASSERT_EQ(read.has_value(), c.value.has_value()) << c.text;
        if (!read) continue;
        // tagValueEquals already refuses different alternatives; comparing the index as well shows
        // in the failure which one came back.
        EXPECT_EQ(read->index(), c.value->index()) << c.text;
        EXPECT_TRUE(tagValueEquals(*read, *c.value)) << c.text;
    }
}

TEST(ValueJson, EveryWrittenValueReadsBackAsTheSameNumberOrText) {
    const TagValue values[] = {true, std::int32_t{-7}, std::numeric_limits<std::int64_t>::max(), 0.1f, 0.1, 1e300,
                               std::string("x")};
    for (const auto& v : values) {
        const auto back = tagValueFromJson(json::parse(tagValueToJson(v).dump()));
        ASSERT_TRUE(back.has_value());
        // The texts are compared, not the values, because 0.1f comes back as the double 0.1:
        // another alternative, but the same "0.1".
        EXPECT_EQ(tagValueToJson(*back).dump(), tagValueToJson(v).dump());
    }
}

// The quick path for printable ASCII must write what the library writes, and
// the first byte it does not take must hand the whole text over, not the
// rest of it after what was already written.
TEST(ValueJson, AppendedStringsAreTheLibrarysText) {
    // The NUL case passes its length of 10, since a plain literal would be cut at the zero byte.
    const std::string cases[] = {"",
                                 "[DEFAULT]Bench",
                                 "say \"hi\"",
                                 "back\\slash\\",
                                 "\"",
                                 "\\",
                                 "tab\there",
                                 "line\nbreak \"quoted\"",
                                 std::string("nul\0inside", 10),
                                 "del\x7f",
                                 "caf\xc3\xa9 \"x\"",
                                 "bad \xff byte",
                                 "\"quote first, control last\x01"};
    for (const auto& text : cases) {
        // The string starts non-empty to show that appending keeps what is already there.
        std::string out = "prefix:";
        appendJsonString(out, text);
        // With the replace handler, dump writes U+FFFD for the stray 0xFF byte; the default strict
        // handler would throw.
        EXPECT_EQ(out, "prefix:" + json(text).dump(-1, ' ', false, json::error_handler_t::replace)) << text;
    }
}

}  // namespace
