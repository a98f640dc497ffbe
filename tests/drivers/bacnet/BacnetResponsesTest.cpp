#include "drivers/bacnet/BacnetResponses.h"

#include <gtest/gtest.h>

#include "drivers/bacnet/HexBytes.h"

namespace arvane::drivers {
namespace {

using kordo::test::hexBytes;

// One ReadAccessResult for AI1 around the given list of property results.
BacnetBytes rpmAck(const std::string& results) {
    return hexBytes("30 03 0E 0C 00 00 00 01 1E " + results + " 1F");
}

TEST(BacnetRpmAckTest, DecodesValuesByApplicationTag) {
    struct Case {
        std::string result;
        core::TagValue value;
    };
    const Case cases[] = {
        {"29 55 4E 44 41 AC 00 00 4F", 21.5F},
        {"29 55 4E 21 2A 4F", std::int64_t{42}},
        {"29 55 4E 24 FF FF FF FF 4F", std::int64_t{4294967295}},
        {"29 55 4E 31 FE 4F", std::int32_t{-2}},
        {"29 55 4E 32 80 00 4F", std::int32_t{-32768}},
        {"29 55 4E 11 4F", true},
        {"29 55 4E 10 4F", false},
        {"29 55 4E 91 01 4F", true},
        {"29 55 4E 91 00 4F", false},
        {"29 55 4E 91 02 4F", true},
        {"29 55 39 02 4E 44 3F 80 00 00 4F", 1.0F},
        {"29 55 4E 55 08 3F F0 00 00 00 00 00 00 4F", 1.0},
    };
    for (const auto& c : cases) {
        const auto rpm = parseReadPropertyMultipleAck(rpmAck(c.result));
        ASSERT_TRUE(rpm.ok) << c.result << ": " << rpm.error;
        ASSERT_EQ(rpm.results.size(), 1U) << c.result;
        const auto& entry = rpm.results[0];
        EXPECT_TRUE(entry.ok) << c.result << ": " << entry.error;
        EXPECT_EQ(entry.objectId.type, 0U);
        EXPECT_EQ(entry.objectId.instance, 1U);
        EXPECT_EQ(entry.propertyId, 85U);
        EXPECT_EQ(entry.value, c.value) << c.result;
    }
}

TEST(BacnetRpmAckTest, SeveralObjectsAndEntryLevelFailures) {
    const auto rpm = parseReadPropertyMultipleAck(hexBytes(
        "30 05 0E 0C 01 40 00 02 1E 29 55 4E 91 01 4F 1F "
        "0C 00 00 00 01 1E 29 55 5E 91 01 91 20 5F 29 55 4E 75 04 00 41 42 43 4F "
        "29 55 4E 55 04 3F 80 00 00 4F 1F"));
    ASSERT_TRUE(rpm.ok) << rpm.error;
    ASSERT_EQ(rpm.results.size(), 4U);
    EXPECT_EQ(rpm.results[0].objectId.type, 5U);
    EXPECT_EQ(rpm.results[0].objectId.instance, 2U);
    EXPECT_EQ(rpm.results[0].value, core::TagValue(true));
    const std::string errors[] = {"object/unknown-property", "unsupported application tag 7 in property-value",
                                  "unsupported application tag 5 in property-value"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(rpm.results[i + 1].ok);
        EXPECT_EQ(rpm.results[i + 1].error, errors[i]);
        EXPECT_EQ(rpm.results[i + 1].objectId.instance, 1U);
    }
}

TEST(BacnetRpmAckTest, RefusesWholeAnswers) {
    const std::string segmented =
        "segmented response not supported — reduce the number of objects polled per request, or the device's "
        "configured max-APDU-length";
    struct Case {
        std::string hex;
        std::string error;
    };
    const Case cases[] = {
        {"30 03 0C", "unexpected APDU (not a ReadPropertyMultiple-ACK)"},
        {"20 03 0E", "unexpected APDU (not a ReadPropertyMultiple-ACK)"},
        {"38 03 00 01 0E 0C 00 00 00 01", segmented},
        {"50 03 0E 91 02 91 20", "device returned an error: property/unknown-property"},
        {"60 03 09", "device rejected the request (reason 9)"},
        {"70 03 04", "device aborted the request (reason 4)"},
        {"71 03 04", "device aborted the request (reason 4)"},
        {"30 03 0E 1E", "malformed ReadAccessResult (expected object-identifier, context tag 0)"},
        {"30 03 0E 0C 00 00", "truncated object-identifier"},
        {"30 03 0E 0C 00 00 00 01 29 55", "malformed ReadAccessResult (expected list-of-results opening tag 1)"},
        {"30 03 0E 0C 00 00 00 01 1E", "truncated list-of-results"},
        {"30 03 0E 0C 00 00 00 01 1E 29 55 4E 44 41 AC 00 00 4F", "truncated list-of-results"},
        {"30 03 0E 0C 00 00 00 01 1E 4E", "malformed property result (expected property-identifier, context tag 2)"},
        {"30 03 0E 0C 00 00 00 01 1E 2A 00", "truncated property-identifier"},
        {"30 03 0E 0C 00 00 00 01 1E 29 55 44",
         "malformed property result (expected propertyValue/propertyAccessError open tag)"},
        {"30 03 0E 0C 00 00 00 01 1E 29 55 6E", "unexpected open tag 6 in property result"},
        {"30 03 0E 0C 00 00 00 01 1E 29 55 4E 0E 44 41 AC 00 00 0F 4F",
         "malformed property-value (expected an application-tagged primitive)"},
        {"30 03 0E 0C 00 00 00 01 1E 29 55 4E 44 41 AC", "truncated property-value"},
        {"30 03 0E 0C 00 00 00 01 1E 29 55 4E 44 41 AC 00 00 44 41 AC 00 00 4F 1F",
         "missing property-value closing tag"},
        {"30 03 0E 0C 00 00 00 01 1E 29 55 5E 91 01 91 20 1F", "missing property-access-error closing tag"},
        {"30 03 0E 0C 00 00 00 01 1E 29 55 4E 75 FE 01", "malformed property-value (expected an application-tagged primitive)"},
    };
    for (const auto& c : cases) {
        const auto rpm = parseReadPropertyMultipleAck(hexBytes(c.hex));
        EXPECT_FALSE(rpm.ok) << c.hex;
        EXPECT_EQ(rpm.error, c.error) << c.hex;
    }
    const auto empty = parseReadPropertyMultipleAck(hexBytes("30 03 0E"));
    EXPECT_TRUE(empty.ok);
    EXPECT_TRUE(empty.results.empty());
}

TEST(BacnetWriteResponseTest, AcknowledgementsAndFailures) {
    EXPECT_TRUE(parseWritePropertyResponse(hexBytes("20 07 0F")).ok);
    const std::pair<std::string, std::string> cases[] = {
        {"20 07 0E", "unexpected APDU (not a WriteProperty response)"},
        {"30 07 0F", "unexpected APDU (not a WriteProperty response)"},
        {"", "unexpected APDU (not a WriteProperty response)"},
        {"50 07 0F 91 02 91 28", "device returned an error: property/write-access-denied"},
        {"50 07 0F 91 02", "device returned an error: property/code-0"},
        {"60 07 03", "device rejected the request (reason 3)"},
    };
    for (const auto& [hex, error] : cases) {
        const auto result = parseWritePropertyResponse(hexBytes(hex));
        EXPECT_FALSE(result.ok) << hex;
        EXPECT_EQ(result.error, error) << hex;
    }
}

TEST(BacnetIAmTest, DecodesAnnouncementsAndCutOffs) {
    const std::string iam = "10 00 C4 02 00 04 D2 22 05 C4 91 03 21 00";
    const auto info = parseBacnetIAm(hexBytes(iam));
    ASSERT_TRUE(info.ok) << info.error;
    EXPECT_EQ(info.deviceInstance, 1234U);
    EXPECT_EQ(info.maxApduLength, 1476U);
    EXPECT_EQ(info.vendorId, 0U);

    const std::pair<std::string, std::string> cases[] = {
        {"10 08", "not an I-Am APDU"},
        {"10 00 21 05", "expected object-identifier"},
        {"10 00 C4 02 00", "truncated object-identifier"},
        {"10 00 C4 02 00 04 D2", "expected max-APDU-length-accepted"},
        {"10 00 C4 02 00 04 D2 22 05", "truncated max-APDU-length-accepted"},
        {"10 00 C4 02 00 04 D2 22 05 C4", "expected segmentation-supported"},
        {"10 00 C4 02 00 04 D2 22 05 C4 91 03", "expected vendor-identifier"},
        {"10 00 C4 02 00 04 D2 22 05 C4 91 03 22 01", "truncated vendor-identifier"},
    };
    for (const auto& [hex, error] : cases) {
        const auto refused = parseBacnetIAm(hexBytes(hex));
        EXPECT_FALSE(refused.ok) << hex;
        EXPECT_EQ(refused.error, error) << hex;
    }
}

TEST(BacnetApduHeaderTest, ClassifiesByType) {
    struct Case {
        std::string hex;
        int type;
        bool hasInvokeId;
        int invokeId;
        bool segmented;
        int service;
        std::size_t headerLength;
    };
    const Case cases[] = {
        {"00 05 07 0F", 0, true, 7, false, 15, 4},
        {"08 05 07 00 01 0E", 0, true, 7, true, 14, 6},
        {"0C 05 07", 8, false, 0, true, 0, 0},
        {"0C 05 07 01", 8, true, 7, true, 0, 0},
        {"38 07 00", 8, true, 7, true, 0, 0},
        {"38 07 00 01 0E", 3, true, 7, true, 14, 5},
        {"30 07", 8, false, 0, false, 0, 0},
        {"10 00", 1, false, 0, false, 0, 2},
        {"20 09 0F", 2, true, 9, false, 15, 3},
        {"40 07", 4, true, 7, false, 0, 2},
        {"40 07 01 02 03", 4, true, 7, false, 0, 4},
        {"50 03 0E", 5, true, 3, false, 14, 3},
        {"60 03 09", 6, true, 3, false, 0, 3},
        {"70 03", 8, false, 0, false, 0, 0},
        {"80", 8, false, 0, false, 0, 0},
        {"", 8, false, 0, false, 0, 0},
    };
    for (const auto& c : cases) {
        const auto h = parseApduHeader(hexBytes(c.hex));
        EXPECT_EQ(h.pduType, c.type) << c.hex;
        EXPECT_EQ(h.hasInvokeId, c.hasInvokeId) << c.hex;
        EXPECT_EQ(h.invokeId, c.invokeId) << c.hex;
        EXPECT_EQ(h.segmented, c.segmented) << c.hex;
        EXPECT_EQ(h.serviceChoice, c.service) << c.hex;
        EXPECT_EQ(h.headerLength, c.headerLength) << c.hex;
    }
}

TEST(BacnetTagDecodingTest, HeadersPrimitivesAndErrorNames) {
    const auto extended = decodeTag(hexBytes("F9 14 2A"), 0);
    ASSERT_TRUE(extended);
    EXPECT_TRUE(extended->contextSpecific);
    EXPECT_EQ(extended->tagNumber, 20U);
    EXPECT_EQ(extended->lengthValue, 1U);
    EXPECT_EQ(extended->headerLength, 2U);
    const auto longer = decodeTag(hexBytes("75 FE 01 2C"), 0);
    ASSERT_TRUE(longer);
    EXPECT_FALSE(longer->contextSpecific);
    EXPECT_EQ(longer->tagNumber, 7U);
    EXPECT_EQ(longer->lengthValue, 300U);
    EXPECT_EQ(longer->headerLength, 4U);
    for (const char* cut : {"75 FE 01", "75", "F9", "75 FF 00 01 11"}) EXPECT_FALSE(decodeTag(hexBytes(cut), 0)) << cut;
    EXPECT_FALSE(decodeTag(hexBytes("21 05"), 2));

    const auto bytes = hexBytes("FF FF 80 00 00 01");
    EXPECT_EQ(readSigned(bytes, 0, 1), -1);
    EXPECT_EQ(readSigned(bytes, 2, 3), -8388608);
    EXPECT_EQ(readSigned(bytes, 0, 4), -32768);
    EXPECT_EQ(readUnsigned(bytes, 4, 9), 1U);  // stops at the end
    EXPECT_EQ(readUnsigned(bytes, 6, 1), 0U);
    EXPECT_EQ(readReal(bytes, 3, 4), 0.0F);  // fewer than four octets left

    EXPECT_EQ(bacnetErrorText(1, 31), "object/unknown-object");
    EXPECT_EQ(bacnetErrorText(9, 1000), "class-9/code-1000");
    EXPECT_EQ(bacnetErrorText(2, 37), "property/value-out-of-range");
    EXPECT_EQ(bacnetErrorText(5, 29), "services/code-29");
    EXPECT_EQ(bacnetErrorText(8, 31), "class-8/unknown-object");
}

}  // namespace
}  // namespace arvane::drivers
