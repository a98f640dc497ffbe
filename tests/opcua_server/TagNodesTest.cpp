// Tag node ids and the conversions between tag values and OPC UA variants.

#include <gtest/gtest.h>

#include <cmath>

#include "opcua_server/TagNodes.h"

using namespace arvane::opcua_server;
using arvane::core::TagValue;
using arvane::opcua::NodeId;
using arvane::opcua::Variant;

namespace {

// Reading converts loosely between numeric kinds but refuses what cannot be represented. In the
// table, type 0 yields a boolean, 1 a 32-bit integer, 3 a float, 4 a double and 5 a string.
TEST(TagNodesTest, ReadConversionFollowsTheNodeType) {
    struct Case {
        TagValue value;
        NodeDataType type;
        bool ok;
        Variant expected;
    };
    // Fractions are cut towards zero, so 0.4 reads as false and -2.7 as -2. The two large integers
    // sit on either side of the 32-bit maximum: 2147483647 passes and 2147483648 is refused.
    const Case cases[] = {
        {0.4, 0, true, Variant(false)},
        {-3.0, 0, true, Variant(true)},
        {0.9, 1, true, Variant(std::int32_t{0})},
        {-2.7, 1, true, Variant(std::int32_t{-2})},
        {std::int64_t{2147483648LL}, 1, false, {}},
        {std::int64_t{2147483647LL}, 1, true, Variant(std::int32_t{2147483647})},
        {true, 1, false, {}},
        {5.0, 5, false, {}},
        {std::string("x"), 5, true, Variant(std::string("x"))},
        {std::int32_t{3}, 3, true, Variant(3.0f)},
        {1.5f, 4, true, Variant(1.5)},
        {std::nan(""), 2, false, {}},
    };
    for (const auto& c : cases) {
        Variant out;
        EXPECT_EQ(tagValueToVariant(c.value, c.type, out), c.ok) << c.value.index() << "->" << c.type;
        if (c.ok) {
            EXPECT_EQ(out, c.expected) << c.value.index() << "->" << c.type;
        }
    }
}

// Writing is stricter than reading: 1.5 is refused for an integer node instead of being cut to 1,
// and arrays, numeric strings and booleans are not converted.
TEST(TagNodesTest, WriteConversionAcceptsOnlyMatchingScalars) {
    TagValue out{false};
    EXPECT_FALSE(variantToTagValue(Variant(1.5), 1, out));
    EXPECT_TRUE(variantToTagValue(Variant(std::int64_t{5}), 1, out));
    EXPECT_EQ(std::get<std::int32_t>(out), 5);
    EXPECT_FALSE(variantToTagValue(Variant(std::int64_t{-2147483649LL}), 1, out));
    // Too large for a float, yet accepted: the result is infinity, whereas an integer out of range
    // is refused.
    EXPECT_TRUE(variantToTagValue(Variant(1e300), 3, out));
    EXPECT_TRUE(std::isinf(std::get<float>(out)));
    EXPECT_FALSE(variantToTagValue(Variant::arrayOf(std::vector<std::int32_t>{1}), 1, out));
    EXPECT_FALSE(variantToTagValue(Variant(std::string("1")), 4, out));
    EXPECT_FALSE(variantToTagValue(Variant(true), 1, out));
}

TEST(TagNodesTest, OnlyTagIdsInTheTagNamespaceGiveAPath) {
    EXPECT_EQ(tagPathFromNodeId(NodeId(2, "tag:[DEFAULT]A/B"), 2), "[DEFAULT]A/B");
    EXPECT_FALSE(tagPathFromNodeId(NodeId(3, "tag:[DEFAULT]A/B"), 2));
    EXPECT_FALSE(tagPathFromNodeId(NodeId(2, "folder:DEFAULT"), 2));
    EXPECT_FALSE(tagPathFromNodeId(NodeId(2, std::uint32_t{5}), 2));
    EXPECT_FALSE(tagPathFromNodeId(NodeId(2, "tag:"), 2));
    EXPECT_EQ(qualityToStatusCode(arvane::core::TagQuality::Stale).code, 0x40900000u);
    // OPC UA time counts 100-nanosecond ticks from the year 1601, so the Unix epoch is this offset
    // and not zero.
    EXPECT_EQ(toOpcUaTime(0).ticks, 116444736000000000LL);
}

}  // namespace
