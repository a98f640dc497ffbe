#include "drivers/bacnet/BacnetRequests.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "drivers/bacnet/HexBytes.h"

namespace arvane::drivers {
namespace {

using kordo::test::hexBytes;

TEST(BacnetTagEncodingTest, TagHeadersAndBrackets) {
    struct Case {
        std::uint32_t tag;
        bool context;
        std::uint32_t length;
        std::string hex;
    };
    const Case cases[] = {
        {2, false, 1, "21"},         {1, true, 1, "19"},          {3, true, 5, "3D 05"},
        {7, false, 253, "75 FD"},    {7, false, 254, "75 FE 00 FE"}, {7, false, 300, "75 FE 01 2C"},
        {7, false, 70000, "75 FF 00 01 11 70"},                   {20, true, 2, "FA 14"},
    };
    for (const auto& c : cases) {
        BacnetBytes out;
        appendTagHeader(out, c.tag, c.context, c.length);
        EXPECT_EQ(out, hexBytes(c.hex)) << c.hex;
    }
    BacnetBytes out;
    appendOpeningTag(out, 20);
    appendClosingTag(out, 20);
    appendOpeningTag(out, 14);
    appendClosingTag(out, 14);
    EXPECT_EQ(out, hexBytes("FE 14 FF 14 EE EF"));
}

TEST(BacnetTagEncodingTest, MinimalUnsignedAndObjectIdentifiers) {
    const std::pair<std::uint32_t, std::string> cases[] = {
        {0, "00"},          {255, "FF"},          {256, "01 00"},           {65535, "FF FF"},
        {65536, "01 00 00"}, {16777216, "01 00 00 00"}, {4294967295U, "FF FF FF FF"},
    };
    for (const auto& [value, hex] : cases) EXPECT_EQ(encodeUnsignedMinimal(value), hexBytes(hex)) << value;

    BacnetBytes out;
    appendApplicationObjectId(out, 8, 4194303);
    EXPECT_EQ(out, hexBytes("C4 02 3F FF FF"));
    EXPECT_EQ(encodeObjectIdentifier(8, 4194304), encodeObjectIdentifier(8, 0));
    const auto id = decodeObjectIdentifier(0x023FFFFF);
    EXPECT_EQ(id.type, 8U);
    EXPECT_EQ(id.instance, 4194303U);
}

TEST(BacnetRequestTest, GoldenRequests) {
    EXPECT_EQ(buildWhoIs(), hexBytes("10 08"));
    EXPECT_EQ(buildIAm(1234, 1476, 0), hexBytes("10 00 C4 02 00 04 D2 22 05 C4 91 03 21 00"));
    EXPECT_EQ(buildReadPropertyMultiple(3, {{BacnetObjectType::AnalogInput, 1}, {BacnetObjectType::BinaryValue, 2}},
                                        kBacnetPresentValue),
              hexBytes("00 05 03 0E 0C 00 00 00 01 1E 09 55 1F 0C 01 40 00 02 1E 09 55 1F"));
    EXPECT_EQ(buildReadPropertyMultiple(9, {}, kBacnetPresentValue), hexBytes("00 05 09 0E"));

    std::string error;
    EXPECT_EQ(buildWriteProperty(7, {BacnetObjectType::AnalogValue, 3}, 42.5F, 8, error),
              hexBytes("00 05 07 0F 0C 00 80 00 03 19 55 3E 44 42 2A 00 00 3F 49 08"));
    EXPECT_EQ(buildWriteProperty(0, {BacnetObjectType::BinaryOutput, 1}, true, 16, error),
              hexBytes("00 05 00 0F 0C 01 00 00 01 19 55 3E 91 01 3F 49 10"));
    EXPECT_EQ(buildWriteProperty(1, {BacnetObjectType::AnalogOutput, 2}, 1.0, std::nullopt, error),
              hexBytes("00 05 01 0F 0C 00 40 00 02 19 55 3E 44 3F 80 00 00 3F"));
    EXPECT_EQ(error, "");
}

TEST(BacnetRequestTest, WriteValueConversions) {
    struct Case {
        BacnetObjectType type;
        core::TagValue value;
        std::string encoded;  // the value between the 3E and 3F brackets
    };
    const Case cases[] = {
        {BacnetObjectType::BinaryValue, std::int32_t{0}, "91 00"},
        {BacnetObjectType::BinaryValue, std::int32_t{-3}, "91 01"},
        {BacnetObjectType::BinaryValue, 0.5, "91 01"},
        {BacnetObjectType::BinaryValue, 1e300, "91 01"},
        {BacnetObjectType::BinaryOutput, false, "91 00"},
        {BacnetObjectType::AnalogOutput, std::int64_t{16777217}, "44 4B 80 00 00"},
        {BacnetObjectType::AnalogValue, true, "44 3F 80 00 00"},
        {BacnetObjectType::AnalogValue, std::int32_t{-2}, "44 C0 00 00 00"},
        {BacnetObjectType::AnalogValue, static_cast<double>(std::numeric_limits<float>::max()), "44 7F 7F FF FF"},
    };
    for (const auto& c : cases) {
        std::string error;
        const auto apdu = buildWriteProperty(0, {c.type, 1}, c.value, std::nullopt, error);
        const auto value = hexBytes(c.encoded);
        ASSERT_EQ(apdu.size(), 13 + value.size()) << c.encoded << " " << error;
        EXPECT_EQ(BacnetBytes(apdu.begin() + 12, apdu.end() - 1), value) << c.encoded;
        EXPECT_EQ(apdu.back(), 0x3F);
    }
}

TEST(BacnetRequestTest, RefusedWritesSendNothing) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        BacnetObjectType type;
        core::TagValue value;
        std::string error;
    };
    const Case cases[] = {
        {BacnetObjectType::AnalogInput, 1.0F, "input objects have no priority array and are not writable"},
        {BacnetObjectType::BinaryInput, std::string("x"), "input objects have no priority array and are not writable"},
        {BacnetObjectType::BinaryValue, std::string("on"), "value not representable as a BACnet binary present-value"},
        {BacnetObjectType::AnalogValue, std::string("1"), "value not representable as a BACnet analog present-value"},
        {BacnetObjectType::AnalogValue, nan, "value is not a finite number"},
        {BacnetObjectType::AnalogOutput, static_cast<float>(inf), "value is not a finite number"},
        {BacnetObjectType::BinaryValue, nan, "value is not a finite number"},
        {BacnetObjectType::AnalogValue, 1e300, "value is outside the range of a BACnet REAL"},
        {BacnetObjectType::AnalogValue, -1e39, "value is outside the range of a BACnet REAL"},
        {static_cast<BacnetObjectType>(8), 1.0, "unsupported object type"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_TRUE(buildWriteProperty(0, {c.type, 1}, c.value, 8, error).empty()) << c.error;
        EXPECT_EQ(error, c.error);
    }
}

}  // namespace
}  // namespace arvane::drivers
