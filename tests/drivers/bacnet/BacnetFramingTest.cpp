#include "drivers/bacnet/BacnetFraming.h"

#include <gtest/gtest.h>

#include "drivers/bacnet/HexBytes.h"

namespace arvane::drivers {
namespace {

using kordo::test::hexBytes;

TEST(BacnetBvlcTest, ParsesOrRefusesDatagrams) {
    struct Case {
        std::string hex;
        std::string error;  // empty: parses
    };
    const Case cases[] = {
        {"81 0A 00", "BVLC frame too short (3 bytes, need >= 4)"},
        {"", "BVLC frame too short (0 bytes, need >= 4)"},
        {"82 0A 00 04", "not a BACnet/IP BVLC frame (type byte 0x82, expected 0x81)"},
        {"81 0A 00 0C 01 02 03 04 05 06", "BVLC length mismatch (header says 12, datagram is 10 bytes)"},
        {"81 0A 00 04", ""},
    };
    for (const auto& c : cases) {
        const auto frame = parseBacnetBvlc(hexBytes(c.hex));
        EXPECT_EQ(frame.ok, c.error.empty()) << c.hex;
        EXPECT_EQ(frame.error, c.error) << c.hex;
        if (!frame.ok) {
            EXPECT_EQ(frame.function, 255) << c.hex;
            EXPECT_TRUE(frame.payload.empty()) << c.hex;
        }
    }
    const auto empty = parseBacnetBvlc(hexBytes("81 0A 00 04"));
    EXPECT_EQ(empty.function, 0x0A);
    EXPECT_TRUE(empty.payload.empty());
}

TEST(BacnetBvlcTest, ForwardedNpduKeepsTheSenderAddressInThePayload) {
    const auto frame = parseBacnetBvlc(hexBytes("81 04 00 0E 7F 00 00 01 BA C0 01 00 10 08"));
    ASSERT_TRUE(frame.ok);
    EXPECT_EQ(frame.function, 0x04);
    EXPECT_EQ(frame.payload, hexBytes("7F 00 00 01 BA C0 01 00 10 08"));
}

TEST(BacnetBvlcTest, BuildsDatagramsAndWhoIs) {
    const auto payload = hexBytes("01 04 00 05 01 0E 0C 00 00 00");
    auto expected = hexBytes("81 0A 00 0E");
    expected.insert(expected.end(), payload.begin(), payload.end());
    EXPECT_EQ(buildBvlc(kBvlcOriginalUnicast, payload), expected);
    EXPECT_EQ(buildBvlc(kBvlcOriginalBroadcast, {}), hexBytes("81 0B 00 04"));
    EXPECT_EQ(buildNpdu(true), hexBytes("01 04"));
    EXPECT_EQ(buildNpdu(false), hexBytes("01 00"));
    // The length field counts the eight octets actually sent.
    EXPECT_EQ(buildWhoIsDatagram(kBvlcOriginalUnicast), hexBytes("81 0A 00 08 01 00 10 08"));
    EXPECT_EQ(buildWhoIsDatagram(kBvlcOriginalBroadcast), hexBytes("81 0B 00 08 01 00 10 08"));
    EXPECT_TRUE(parseBacnetBvlc(buildWhoIsDatagram(kBvlcOriginalBroadcast)).ok);
}

TEST(BacnetNpduTest, SkipsAddressesAndNetworkMessages) {
    struct Case {
        std::string hex;
        std::string error;
        std::size_t apduOffset;
        bool networkMessage;
    };
    const Case cases[] = {
        {"01 00", "", 2, false},
        {"01 04 00 05", "", 2, false},
        {"01", "NPDU too short", 0, false},
        {"02 00", "unsupported NPDU protocol version 2", 0, false},
        {"01 08 00 05 06 0A 00 00 01 BA C0", "", 11, false},
        {"01 08 00 05 06 0A 00 00 01 BA", "truncated NPDU (source address)", 0, false},
        {"01 08 00 05", "truncated NPDU (source network address)", 0, false},
        {"01 20 FF FF 00 FF", "", 6, false},
        {"01 20 FF FF 00", "truncated NPDU (hop count)", 0, false},
        {"01 20 FF FF", "truncated NPDU (destination network address)", 0, false},
        {"01 20 00 07 02 0A", "truncated NPDU (destination address)", 0, false},
        {"01 28 00 07 01 0A 00 05 06 0A 00 00 01 BA C0 FF", "", 16, false},
        {"01 80 01", "", 3, true},
        {"01 80", "truncated NPDU (network layer message type)", 0, true},
        {"01 80 80 00", "truncated NPDU (vendor id)", 0, true},
        {"01 80 80 00 07", "", 5, true},
    };
    for (const auto& c : cases) {
        const auto header = parseBacnetNpdu(hexBytes(c.hex));
        EXPECT_EQ(header.ok, c.error.empty()) << c.hex;
        EXPECT_EQ(header.error, c.error) << c.hex;
        if (header.ok) {
            EXPECT_EQ(header.apduOffset, c.apduOffset) << c.hex;
            EXPECT_EQ(header.networkMessage, c.networkMessage) << c.hex;
        }
    }
}

}  // namespace
}  // namespace arvane::drivers
