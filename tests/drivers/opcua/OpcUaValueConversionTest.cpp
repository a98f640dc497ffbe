/*
 * Pins down the conversions between OPC UA variants and tag values in both directions, together
 * with the text forms of types and node ids. Most tests walk a table of cases and print the case's
 * label on failure, so a new rule is usually a new row. Reading widens a scalar into a tag
 * alternative, while writing goes through the node's own type and refuses what that type cannot
 * hold. A refused conversion must leave its output argument untouched, which the tests check by
 * filling it beforehand.
 */
#include "drivers/opcua/OpcUaValueConversion.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

using namespace arvane::drivers;
using arvane::core::TagQuality;
using arvane::core::TagValue;

namespace {

// Integer payloads are handed over as 64-bit values and floating ones as double, whatever the type
// id says; the id alone carries the narrower type.
UaVariant scalar(std::uint32_t type, UaVariant::Payload value) { return UaVariant::of(type, std::move(value)); }

TEST(OpcUaValueConversion, ReadsEveryScalarTypeIntoItsTagAlternative) {
    struct Case {
        const char* what;
        UaVariant in;
        TagValue expected;
    };
    // Integers that fit into a signed 32-bit value become int32, the wider ones int64: 4294967295
    // from a UInt32 would turn into -1 in an int32. A DateTime counts 100 ns ticks from 1601, so
    // 116444736000000000 is the Unix epoch and gives 0, and the tick before it gives -1 because
    // the result rounds down instead of towards zero.
    const Case cases[] = {
        {"Boolean", scalar(uatype::Boolean, true), TagValue{true}},
        {"SByte", scalar(uatype::SByte, std::int64_t{-5}), TagValue{std::int32_t{-5}}},
        {"Byte", scalar(uatype::Byte, std::uint64_t{200}), TagValue{std::int32_t{200}}},
        {"Int16", scalar(uatype::Int16, std::int64_t{-5}), TagValue{std::int32_t{-5}}},
        {"UInt16", scalar(uatype::UInt16, std::uint64_t{65535}), TagValue{std::int32_t{65535}}},
        {"Int32", scalar(uatype::Int32, std::int64_t{-2147483648LL}), TagValue{std::int32_t{-2147483647 - 1}}},
        {"UInt32 keeps its sign", scalar(uatype::UInt32, std::uint64_t{4294967295u}), TagValue{std::int64_t{4294967295LL}}},
        {"Int64", scalar(uatype::Int64, std::int64_t{-9}), TagValue{std::int64_t{-9}}},
        {"UInt64 max convertible", scalar(uatype::UInt64, std::uint64_t{9223372036854775807ULL}),
         TagValue{std::int64_t{9223372036854775807LL}}},
        {"Float", scalar(uatype::Float, 1.5), TagValue{1.5f}},
        {"Double", scalar(uatype::Double, 2.25), TagValue{2.25}},
        {"String", scalar(uatype::String, std::string("h\xC3\xA9")), TagValue{std::string("h\xC3\xA9")}},
        {"DateTime epoch", scalar(uatype::DateTime, std::int64_t{116444736000000000LL}), TagValue{std::int64_t{0}}},
        {"DateTime one tick before", scalar(uatype::DateTime, std::int64_t{116444735999999999LL}),
         TagValue{std::int64_t{-1}}},
    };
    for (const auto& c : cases) {
        // None of the expected values is a bool false, so a conversion that reports success
        // without writing fails the comparison. The comparison covers the alternative as well as
        // the number.
        TagValue out{false};
        EXPECT_TRUE(scalarToTagValue(c.in, out)) << c.what;
        EXPECT_EQ(out, c.expected) << c.what;
    }
}

TEST(OpcUaValueConversion, RefusesWhatIsNotAConvertibleScalar) {
    // The payload alone would convert; only the array flag makes this one a refusal.
    UaVariant array = scalar(uatype::Int16, std::int64_t{1});
    array.isArray = true;
    const UaVariant cases[] = {
        UaVariant{},                                                    // empty
        array,                                                          // one-element array
        scalar(uatype::UInt64, std::uint64_t{9223372036854775808ULL}),  // above int64
        UaVariant{uatype::ByteString, false, std::monostate{}, {}},
        UaVariant{uatype::LocalizedText, false, std::monostate{}, {}},
        UaVariant{uatype::Guid, false, std::monostate{}, {}},
    };
    for (const auto& v : cases) {
        // A marker value that has to survive every refusal below.
        TagValue out{std::int32_t{7}};
        EXPECT_FALSE(scalarToTagValue(v, out)) << describeVariant(v);
        EXPECT_EQ(out, TagValue{std::int32_t{7}}) << "untouched on refusal";
    }
}

TEST(OpcUaValueConversion, QualityRuleOfDataChanges) {
    struct Case {
        const char* what;
        UaDataValue in;
        bool converted;
        TagQuality quality;
        bool unconvertible;
    };
    // An uncertain status still delivers its value but counts as Bad. The unconvertible flag is
    // for data that arrived and could not be used, and for a Good status with nothing in it; a bad
    // status without a value is an ordinary server answer and is not flagged.
    const Case cases[] = {
        {"good double", {true, scalar(uatype::Double, 1.0), uastatus::Good}, true, TagQuality::Good, false},
        {"uncertain double is Bad", {true, scalar(uatype::Double, 1.0), 0x40000000u}, true, TagQuality::Bad, false},
        {"bad empty is not flagged", {false, {}, 0x80340000u}, false, TagQuality::Bad, false},
        {"good empty is flagged", {false, {}, uastatus::Good}, false, TagQuality::Bad, true},
        {"bad typed is flagged", {true, UaVariant{uatype::ByteString, false, {}, {}}, uastatus::Bad}, false,
         TagQuality::Bad, true},
    };
    for (const auto& c : cases) {
        const auto out = convertDataValue(c.in);
        EXPECT_EQ(out.converted, c.converted) << c.what;
        EXPECT_EQ(out.quality, c.quality) << c.what;
        EXPECT_EQ(out.unconvertible, c.unconvertible) << c.what;
    }
}

TEST(OpcUaValueConversion, DescribesWhatDidNotConvert) {
    UaVariant ints = scalar(uatype::Int32, std::int64_t{1});
    ints.isArray = true;
    EXPECT_EQ(describeVariant(UaVariant{}), "empty");
    EXPECT_EQ(describeVariant(UaVariant{uatype::ByteString, false, {}, {}}), "ByteString");
    EXPECT_EQ(describeVariant(ints), "array of Int32");
    // An id without a known name falls back to its number, unless the variant brings a type name
    // of its own, as in the next line.
    EXPECT_EQ(describeVariant(UaVariant{3001, false, {}, {}}), "type id 3001");
    EXPECT_EQ(describeVariant(UaVariant{3001, false, {}, "MyStruct"}), "MyStruct");
}

TEST(OpcUaValueConversion, WritesIntoTheNodesTypeAndRefusesWhatItCannotHold) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* what;
        TagValue in;
        NodeValueKind kind;
        bool accepted;
        UaVariant expected;
    };
    // Booleans take whole numbers, with zero as false. Integer nodes take whole numbers within
    // their range, so 127 fits an SByte and 128 does not, and they refuse booleans and strings.
    // Float and Double need finite numbers, and 1e300 lies beyond the largest float, about 3.4e38.
    // Nothing is clamped or rounded to make it fit.
    const Case cases[] = {
        {"bool to Boolean", true, NodeValueKind::Boolean, true, scalar(uatype::Boolean, true)},
        {"whole number to Boolean", 2.0, NodeValueKind::Boolean, true, scalar(uatype::Boolean, true)},
        {"zero to Boolean", std::int32_t{0}, NodeValueKind::Boolean, true, scalar(uatype::Boolean, false)},
        {"fraction to Boolean", 0.5, NodeValueKind::Boolean, false, {}},
        {"string to Boolean", std::string("1"), NodeValueKind::Boolean, false, {}},
        {"127 to SByte", std::int32_t{127}, NodeValueKind::SByte, true, scalar(uatype::SByte, std::int64_t{127})},
        {"128 to SByte", std::int32_t{128}, NodeValueKind::SByte, false, {}},
        {"1.5 to SByte", 1.5, NodeValueKind::SByte, false, {}},
        {"256 to Byte", std::int32_t{256}, NodeValueKind::Byte, false, {}},
        {"2.0 to Int16", 2.0, NodeValueKind::Int16, true, scalar(uatype::Int16, std::int64_t{2})},
        {"2.7 to Int16", 2.7, NodeValueKind::Int16, false, {}},
        {"-1 to UInt16", std::int32_t{-1}, NodeValueKind::UInt16, false, {}},
        {"1.5 to Int32", 1.5, NodeValueKind::Int32, false, {}},
        {"true to Int32", true, NodeValueKind::Int32, false, {}},
        {"string to Int32", std::string("5"), NodeValueKind::Int32, false, {}},
        {"4294967295 to UInt32", std::int64_t{4294967295LL}, NodeValueKind::UInt32, true,
         scalar(uatype::UInt32, std::uint64_t{4294967295u})},
        {"4294967296 to UInt32", std::int64_t{4294967296LL}, NodeValueKind::UInt32, false, {}},
        {"NaN to Int64", nan, NodeValueKind::Int64, false, {}},
        {"-1 to UInt64", std::int32_t{-1}, NodeValueKind::UInt64, false, {}},
        {"2.5 to Float", 2.5, NodeValueKind::Float, true, scalar(uatype::Float, 2.5)},
        {"1e300 to Float", 1e300, NodeValueKind::Float, false, {}},
        {"NaN to Float", nan, NodeValueKind::Float, false, {}},
        {"inf to Double", inf, NodeValueKind::Double, false, {}},
        {"int to Double", std::int32_t{3}, NodeValueKind::Double, true, scalar(uatype::Double, 3.0)},
        {"bool to Double", false, NodeValueKind::Double, false, {}},
        {"string to String", std::string("on"), NodeValueKind::String, true, scalar(uatype::String, std::string("on"))},
        {"number to String", std::int32_t{5}, NodeValueKind::String, false, {}},
        {"anything to Unsupported", std::int32_t{5}, NodeValueKind::Unsupported, false, {}},
    };
    for (const auto& c : cases) {
        // No accepted row expects an Int32, so an output left as it was fails on the type id, and
        // a refused row must still show 99.
        UaVariant out = scalar(uatype::Int32, std::int64_t{99});
        const bool accepted = tagValueToNodeVariant(c.in, c.kind, out);
        EXPECT_EQ(accepted, c.accepted) << c.what;
        if (accepted) {
            EXPECT_EQ(out.typeId, c.expected.typeId) << c.what;
            EXPECT_EQ(out.payload, c.expected.payload) << c.what;
        } else {
            EXPECT_EQ(out.payload, UaVariant::Payload{std::int64_t{99}}) << c.what << ": untouched on refusal";
        }
    }
}

TEST(OpcUaValueConversion, IntegerConversionsTruncateOrRefuseFractions) {
    // Truncation goes towards zero, so -2.9 becomes -2 and not -3; the whole-number variant
    // refuses any fraction instead.
    EXPECT_EQ(tagValueToInt64(TagValue{-2.9}), -2);
    EXPECT_EQ(tagValueToWholeInt64(TagValue{3.0}), 3);
    EXPECT_FALSE(tagValueToWholeInt64(TagValue{3.5}));
    // This is 2 to the power 63, one more than the largest int64. That largest value has no exact
    // double and rounds up to this number, so a range check must exclude it. The negative
    // counterpart is exact and is the smallest int64.
    EXPECT_FALSE(tagValueToInt64(TagValue{9223372036854775808.0}));
    EXPECT_EQ(tagValueToInt64(TagValue{-9223372036854775808.0}), std::numeric_limits<std::int64_t>::min());
    EXPECT_FALSE(tagValueToInt64(TagValue{true}));
}

TEST(OpcUaValueConversion, DataTypeKindsAndNames) {
    EXPECT_EQ(valueKindOfDataType(UaNodeId::numericId(0, 11)), NodeValueKind::Double);
    EXPECT_EQ(valueKindName(valueKindOfDataType(UaNodeId::numericId(0, 1))), "Boolean");
    // A kind needs a numeric id in namespace 0 that has a mapping. Number 11 means Double there
    // but nothing in namespace 2, and a string id spelling "Double" does not count.
    for (const auto& id : {UaNodeId::numericId(0, 13), UaNodeId::numericId(0, 294), UaNodeId::numericId(2, 11),
                           UaNodeId::stringId(0, "Double")})
        EXPECT_EQ(valueKindName(valueKindOfDataType(id)), "Unknown") << nodeIdText(id);
}

TEST(OpcUaNodeIdText, ParsesTheNotationAndNothingElse) {
    EXPECT_EQ(parseNodeIdText("ns=2;s=Line/Speed"), UaNodeId::stringId(2, "Line/Speed"));
    EXPECT_EQ(parseNodeIdText("ns=2;i=1001"), UaNodeId::numericId(2, 1001));
    // Without an "ns=" part the namespace is 0, and nodeIdText leaves the prefix out again for
    // that namespace.
    EXPECT_EQ(parseNodeIdText("i=85"), UaNodeId::numericId(0, 85));
    // GUID and opaque ids, as a browse hands them out, come back as they were.
    for (const char* text : {"ns=2;g=09087e75-8e5e-499b-954f-f2a9603db28a", "ns=1;b=M/RbKBsRVkePCePcx24oRA=="}) {
        const auto id = parseNodeIdText(text);
        ASSERT_TRUE(id) << text;
        EXPECT_EQ(nodeIdText(*id), text);
    }
    // Each text breaks one rule: a browse path is no node id, 70000 exceeds the 16-bit namespace
    // index, "12a" has trailing characters, one GUID is a digit short and another has an x in
    // place of a hyphen, and an empty identifier is refused for every kind.
    for (const char* text : {"Objects/Line", "ns=x;i=1", "ns=2;i=", "ns=2;i=12a", "ns=70000;i=1", "ns=2;g=abc",
                             "ns=2;g=09087e75-8e5e-499b-954f-f2a9603db28", "ns=2;g=09087e75x8e5e-499b-954f-f2a9603db28a",
                             "ns=1;b=", "ns=1;b=a b", "s=", "", "ns=2"})
        EXPECT_FALSE(parseNodeIdText(text)) << text;
    EXPECT_EQ(nodeIdText(UaNodeId::stringId(3, "a b")), "ns=3;s=a b");
    EXPECT_EQ(nodeIdText(UaNodeId::numericId(0, 85)), "i=85");
}

}  // namespace
