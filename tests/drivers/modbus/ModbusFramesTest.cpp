/*
 * Checks how Modbus messages are built and taken apart, with no device or socket involved: fixed
 * bytes go into free functions, and the result or the exact error text is compared with literals.
 * Requests pass through a PDU builder and then an RTU or MBAP wrapper; replies go the other way,
 * from frame parser to PDU parser. The tests share no state. Where an input breaks two rules at
 * once, the expected text also pins down which check runs first.
 */
#include "drivers/modbus/ModbusFrames.h"

#include <gtest/gtest.h>

using namespace arvane::drivers;

namespace {

// Takes ints so that callers can write plain literals without casts; a value above 255 would keep
// only its low eight bits.
ModbusBytes bytes(std::initializer_list<int> list) {
    ModbusBytes out;
    for (int b : list) out.push_back(static_cast<std::uint8_t>(b));
    return out;
}

TEST(ModbusFrames, CrcAndRtuFrameMatchTheStandardCheckValues) {
    const std::string digits = "123456789";
    EXPECT_EQ(crc16Modbus(reinterpret_cast<const std::uint8_t*>(digits.data()), digits.size()), 0x4B37);
    // The CRC travels low byte first, unlike the other 16-bit fields: the trailing 0x84, 0x0A is
    // the CRC 0x0A84.
    EXPECT_EQ(buildRtuFrame(1, bytes({0x03, 0, 0, 0, 1})), bytes({0x01, 0x03, 0, 0, 0, 1, 0x84, 0x0A}));
}

TEST(ModbusFrames, BuildersLayOutRequestsBigEndian) {
    // The MBAP length counts the unit id and the PDU but not the six bytes before them, so five
    // PDU bytes give 6.
    EXPECT_EQ(buildMbapFrame(1, 1, bytes({0x03, 0, 0, 0, 0x0A})), bytes({0, 1, 0, 0, 0, 6, 1, 0x03, 0, 0, 0, 0x0A}));
    EXPECT_EQ(buildWriteSingleCoilRequest(16, true), bytes({0x05, 0, 0x10, 0xFF, 0}));
    EXPECT_EQ(buildWriteSingleCoilRequest(16, false), bytes({0x05, 0, 0x10, 0, 0}));
    // After address 100 (0x64) and register count 2 comes the byte count, 4, since each register
    // takes two bytes.
    EXPECT_EQ(buildWriteMultipleRegistersRequest(100, {0x1234, 0x5678}),
              bytes({0x10, 0, 0x64, 0, 2, 4, 0x12, 0x34, 0x56, 0x78}));
    EXPECT_EQ(buildWriteSingleRegisterRequest(3, 7), bytes({0x06, 0, 3, 0, 7}));
    EXPECT_EQ(buildReadRequest(0x04, 0x1234, 125), bytes({0x04, 0x12, 0x34, 0, 125}));
}

TEST(ModbusFrames, MbapParserChecksInOrder) {
    struct Case {
        ModbusBytes frame;
        std::string error;
    };
    // The length-255 case is also wrong in size, as it has 8 bytes where 261 are announced, so its
    // text proves that the range check precedes the size check. The last case passes the range
    // check and fails on size alone: length 3 calls for 9 bytes, not 10.
    const Case cases[] = {
        {bytes({0, 1, 0, 0, 0, 1}), "MBAP frame too short (need at least 7 bytes for header)"},
        {bytes({0, 1, 0, 5, 0, 2, 1, 3}), "Unexpected MBAP protocol id 5 (expected 0)"},
        {bytes({0, 1, 0, 0, 0, 1, 1}), "MBAP length field 1 is outside 2..254"},
        {bytes({0, 1, 0, 0, 0, 255, 1, 3}), "MBAP length field 255 is outside 2..254"},
        {bytes({0, 1, 0, 0, 0, 3, 1, 3, 0, 0}), "MBAP length field disagrees with frame size (10 bytes, length 3)"},
    };
    for (const auto& c : cases) {
        const auto frame = parseMbapFrame(c.frame);
        EXPECT_FALSE(frame.ok);
        EXPECT_EQ(frame.error, c.error);
    }
    const auto ok = parseMbapFrame(bytes({0, 9, 0, 0, 0, 2, 7, 0x83}));
    ASSERT_TRUE(ok.ok);
    EXPECT_EQ(ok.transactionId, 9);
    EXPECT_EQ(ok.unitId, 7);
    EXPECT_EQ(ok.pdu, bytes({0x83}));

    const auto mismatch = checkMbapTransaction(bytes({0, 9, 0, 0, 0, 2, 7, 0x83}), 10);
    EXPECT_FALSE(mismatch.ok);
    EXPECT_EQ(mismatch.error, "MBAP transaction id mismatch: got 9, expected 10");
}

TEST(ModbusFrames, RtuParserChecksLengthAndCrc) {
    EXPECT_EQ(parseRtuFrame(bytes({1, 3, 0})).error, "RTU frame too short");
    auto good = buildRtuFrame(1, bytes({0x83}));
    ASSERT_EQ(good.size(), 4u);
    const auto frame = parseRtuFrame(good);
    ASSERT_TRUE(frame.ok);
    EXPECT_EQ(frame.pdu, bytes({0x83}));
    // Damages the function code and leaves the CRC alone, so the length still passes and only the
    // CRC comparison can fail.
    good[1] ^= 0xFF;
    const auto bad = parseRtuFrame(good);
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.error.rfind("RTU CRC mismatch (received 0x", 0), 0u) << bad.error;
}

TEST(ModbusFrames, RtuReplyLengthFollowsTheFunctionCode) {
    // Zero means the length cannot be told yet: the function code, or the byte count of a read
    // reply, has not arrived. With byte count 4 the total is 3 + 4 + 2 = 9.
    EXPECT_EQ(expectedRtuReplyLength(bytes({1})), 0u);
    EXPECT_EQ(expectedRtuReplyLength(bytes({1, 0x83})), 5u);
    EXPECT_EQ(expectedRtuReplyLength(bytes({1, 0x03})), 0u);
    EXPECT_EQ(expectedRtuReplyLength(bytes({1, 0x03, 4})), 9u);
    EXPECT_EQ(expectedRtuReplyLength(bytes({1, 0x10, 0})), 8u);
}

TEST(ModbusFrames, ReplyChecksReportExceptionsAndShortFrames) {
    auto r = parseRegisterResponse(0x03, bytes({0x83, 0x02}), 1);
    EXPECT_TRUE(r.isException);
    EXPECT_EQ(r.exceptionCode, 2);
    EXPECT_EQ(r.error, "Illegal data address");
    EXPECT_EQ(parseRegisterResponse(0x03, bytes({0x83}), 1).error, "Exception frame missing exception code");
    EXPECT_EQ(parseRegisterResponse(0x03, {}, 1).error, "Empty PDU");
    EXPECT_EQ(parseRegisterResponse(0x03, bytes({0x04, 2, 0, 1}), 1).error,
              "Unexpected function code 0x04 (expected 0x03)");
    EXPECT_EQ(parseRegisterResponse(0x03, bytes({0x03}), 1).error, "Short frame: missing byte count");
    // The same four bytes are parsed twice. Expecting one register fails on the count; expecting
    // two passes that check and then fails because only two of the four data bytes are there.
    EXPECT_EQ(parseRegisterResponse(0x03, bytes({0x03, 4, 0, 1}), 1).error,
              "Byte count 4 does not match expected register count 1");
    EXPECT_EQ(parseRegisterResponse(0x03, bytes({0x03, 4, 0, 1}), 2).error,
              "Short frame: byte count exceeds available data");
    const auto regs = parseRegisterResponse(0x03, bytes({0x03, 4, 0x12, 0x34, 0xAB, 0xCD}), 2);
    ASSERT_TRUE(regs.ok);
    EXPECT_EQ(regs.registers, (std::vector<std::uint16_t>{0x1234, 0xABCD}));
    EXPECT_TRUE(parseRegisterResponse(0x03, bytes({0x03, 0}), 0).ok);

    EXPECT_EQ(parseBitResponse(0x01, bytes({0x01, 1, 0xFF}), 10).error, "Byte count 1 does not match expected bit count 10");
    // Bits fill each byte from the lowest up: 0b101 sets bits 0 and 2, and 0b10 in the second byte
    // sets bit 9. The six spare bits of that byte are dropped.
    const auto bits = parseBitResponse(0x01, bytes({0x01, 2, 0b00000101, 0b10}), 10);
    ASSERT_TRUE(bits.ok);
    EXPECT_EQ(bits.bits, (std::vector<bool>{true, false, true, false, false, false, false, false, false, true}));

    EXPECT_EQ(modbusExceptionText(7), "Unknown exception 7");
    EXPECT_EQ(modbusExceptionText(11), "Gateway target device failed to respond");
    EXPECT_EQ(parseWriteSingleRegisterEcho(bytes({0x06, 0, 1})).error, "Short frame for write-single-register echo");
    EXPECT_TRUE(parseWriteMultipleRegistersEcho(bytes({0x10, 0, 1, 0, 2})).ok);
    EXPECT_EQ(parseWriteSingleCoilEcho(bytes({0x85, 3})).error, "Illegal data value");
}

}  // namespace
