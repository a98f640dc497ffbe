/*
 * Checks the S7 protocol helpers on plain bytes, with no connection opened. Frames are written as
 * hex text, turned into bytes by one helper, and then compared with what a builder returns or
 * handed to a parser whose result and exact error text are checked. The tests go from the outer
 * TPKT and COTP frame to the services inside it, then to values, address texts and read batches.
 * They share helpers but no state, so their order does not matter.
 */
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "drivers/s7/S7Address.h"
#include "drivers/s7/S7Driver.h"
#include "drivers/s7/S7Protocol.h"

namespace arvane::drivers {
namespace {

using namespace S7Protocol;

// Reads two digits at a time and skips spaces, so "03 1E" and "031E" give the same two bytes.
// Empty text gives no bytes, a lone last digit is dropped, and a pair without a hex digit makes
// std::stoi throw.
S7Bytes hex(const std::string& text) {
    S7Bytes out;
    for (std::size_t i = 0; i + 1 < text.size();) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

S7ReadItem item(S7Area area, int db, int byte, int bit, bool isBit, std::uint32_t count) {
    S7ReadItem it;
    it.area = area;
    it.dbNumber = db;
    it.byteOffset = byte;
    it.bit = bit;
    it.isBit = isBit;
    it.byteCount = count;
    return it;
}

TEST(S7Framing, BuildsConnectionRequestAndDataFrames) {
    EXPECT_EQ(buildCotpConnectionRequest(0, 1), hex("03 00 00 16 11 E0 00 00 00 01 00 C0 01 0A C1 02 01 00 C2 02 01 01"));
    EXPECT_EQ(buildCotpConnectionRequest(0, 2).back(), 0x02);
    // The last byte packs both arguments as first * 32 + second: 1 and 3 give 0x20 + 0x03 = 0x23.
    EXPECT_EQ(buildCotpConnectionRequest(1, 3).back(), 0x23);
    const auto wrapped = wrapCotpData(S7Bytes(18, 0xAB));
    ASSERT_EQ(wrapped.size(), 25u);
    EXPECT_EQ(S7Bytes(wrapped.begin(), wrapped.begin() + 7), hex("03 00 00 19 02 F0 80"));
}

TEST(S7Framing, ChecksTheConnectionConfirm) {
    struct Case {
        std::string frame;
        bool ok;
        bool disconnect;
        std::string error;
    } cases[] = {
        {"03 00 00 0B 06 D0 00 01 00 01 00", true, false, ""},
        {"03 00 00 0B 06 D1 00 01 00 01 00", false, false, "Expected COTP Connection Confirm (0xD0)"},
        {"03 00 00 0B 06 80 00 01 00 01 00", false, true, "Connection rejected by peer (Disconnect Request)"},
        {"04 00 00 05 06", false, false, "Frame too short for a COTP connection response"},
        {"04 00 00 0B 06 D0 00 01 00 01 00", false, false, "Invalid TPKT version"},
        {"03 00 00 0C 06 D0 00 01 00 01 00", false, false, "TPKT length field does not match frame size"},
        {"03 00 00 0B 07 D0 00 01 00 01 00", false, false, "COTP length indicator exceeds frame size"},
    };
    for (const auto& c : cases) {
        // The five-byte row has a wrong version too, yet is reported as too short, so the size is
        // tested first. In the last row the COTP length 7 would need 4 + 1 + 7 = 12 bytes, but 11
        // arrived.
        const auto result = parseCotpConnectionConfirm(hex(c.frame));
        EXPECT_EQ(result.ok, c.ok) << c.frame;
        EXPECT_EQ(result.disconnectRequest, c.disconnect) << c.frame;
        EXPECT_EQ(result.error, c.error) << c.frame;
    }
}

TEST(S7Framing, UnwrapsDataFrames) {
    // An empty text is a valid frame with nothing in it, while no text is a refused frame. With
    // COTP length 4 the headers take 4 + 1 + 4 = 9 bytes, so AA BB are skipped and the PDU is 32
    // 01.
    struct Case {
        std::string frame;
        std::optional<std::string> pdu;
        std::string error;
    } cases[] = {
        {"03 00 00 07 02 F0 80", "", ""},
        {"03 00 00 09 02 F0 00 32 03", "32 03", ""},  // end-of-TSDU clear: still whole
        {"03 00 00 0B 04 F0 80 AA BB 32 01", "32 01", ""},
        {"03 00 00 04", std::nullopt, "Frame too short for TPKT+COTP DT header"},
        // The header says 30 while 31 bytes arrived.
        {"03 00 00 1E 02 F0 80 " + std::string(24, '0') + std::string(24, '0'), std::nullopt,
         "TPKT length field does not match frame size"},
        {"03 00 00 08 01 F0 80 00", std::nullopt, "COTP DT header too short"},
        {"03 00 00 08 05 F0 80 00", std::nullopt, "COTP length indicator exceeds frame size"},
        {"03 00 00 08 02 E0 80 00", std::nullopt, "Expected COTP Data TPDU (0xF0)"},
        {"02 00 00 08 02 F0 80 00", std::nullopt, "Invalid TPKT version"},
    };
    for (const auto& c : cases) {
        std::string error = "untouched";
        const auto pdu = unwrapCotpData(hex(c.frame), error);
        // Must stop the test on a mismatch, because the branch below dereferences the expected PDU
        // whenever one was parsed.
        ASSERT_EQ(pdu.has_value(), c.pdu.has_value()) << c.frame;
        if (pdu) {
            EXPECT_EQ(*pdu, hex(*c.pdu));
            EXPECT_EQ(error, "untouched");
        } else {
            EXPECT_EQ(error, c.error) << c.frame;
        }
    }
}

TEST(S7Services, BuildsRequests) {
    EXPECT_EQ(buildSetupCommunication(1, 960), hex("32 01 00 00 00 01 00 08 00 00 F0 00 00 01 00 01 03 C0"));
    // The address field counts bits, so byte 4 becomes 4 * 8 = 32 = 0x20. The parameter length
    // 0x0E is the function code, the item count and one 12-byte item spec.
    EXPECT_EQ(buildReadVarRequest(2, {item(S7Area::DB, 10, 4, 0, false, 2)}),
              hex("32 01 00 00 00 02 00 0E 00 00 04 01 12 0A 10 02 00 02 00 0A 84 00 00 20"));
    // A bit keeps its number in the low three bits of the address: M3.1 is 3 * 8 + 1 = 25 = 0x19.
    // The same sum takes byte 2097151 with bit 7 to exactly 0xFFFFFF.
    EXPECT_EQ(buildVarItemSpec(item(S7Area::M, 0, 3, 1, true, 1)), hex("12 0A 10 01 00 01 00 00 83 00 00 19"));
    EXPECT_EQ(buildVarItemSpec(item(S7Area::I, 0, 0, 7, true, 1))[8], 0x81);
    EXPECT_EQ(buildVarItemSpec(item(S7Area::Q, 0, 0, 0, true, 1))[8], 0x82);
    // The largest byte offset still fits the 24-bit bit address.
    EXPECT_EQ(buildVarItemSpec(item(S7Area::DB, 65535, 2097151, 7, true, 1)), hex("12 0A 10 01 00 01 FF FF 84 FF FF FF"));

    S7WriteItem bit;
    static_cast<S7ReadItem&>(bit) = item(S7Area::DB, 1, 0, 0, true, 1);
    bit.data = {0x01};
    EXPECT_EQ(buildWriteVarRequest(3, {bit}),
              hex("32 01 00 00 00 03 00 0E 00 05 05 01 12 0A 10 01 00 01 00 01 84 00 00 00 00 03 00 01 01"));
    S7WriteItem word;
    static_cast<S7ReadItem&>(word) = item(S7Area::DB, 1, 2, 0, false, 2);
    word.data = {0x12, 0x34};
    const auto both = buildWriteVarRequest(4, {bit, word});
    // With a second item behind it, the bit gains a 00 fill byte so that the next item starts at
    // an even offset; as the last item above it had none. Lengths here are in bits: 1 for the bit,
    // 0x10 = 16 for the two-byte word.
    EXPECT_EQ(S7Bytes(both.end() - 12, both.end()), hex("00 03 00 01 01 00 00 04 00 10 12 34"));
}

TEST(S7Services, ParsesReadVarReplies) {
    const auto one = parseReadVarResponse(hex("32 03 00 00 00 02 00 02 00 06 00 00 04 01 FF 04 00 10 12 34"), 1);
    ASSERT_TRUE(one.ok) << one.error;
    ASSERT_EQ(one.items.size(), 1u);
    EXPECT_EQ(one.items[0].data, hex("12 34"));

    // The fill byte after the one-byte item has to be skipped but not returned: 5 + 1 + 6 bytes
    // give the data length 0x0C. Without the skip, the second item's header would be read one byte
    // early.
    const auto two =
        parseReadVarResponse(hex("32 03 00 00 00 02 00 02 00 0C 00 00 04 02 FF 03 00 01 01 00 FF 04 00 10 12 34"), 2);
    ASSERT_TRUE(two.ok) << two.error;
    EXPECT_EQ(two.items[0].data, hex("01"));
    EXPECT_EQ(two.items[1].data, hex("12 34"));

    // A refused item carries a 4-byte header with no data; the next item follows it.
    const auto refused =
        parseReadVarResponse(hex("32 03 00 00 00 02 00 02 00 0A 00 00 04 02 0A 00 00 00 FF 04 00 10 56 78"), 2);
    ASSERT_TRUE(refused.ok) << refused.error;
    EXPECT_FALSE(refused.items[0].ok);
    EXPECT_EQ(refused.items[0].returnCode, 0x0A);
    EXPECT_TRUE(refused.items[1].ok);
    EXPECT_EQ(refused.items[1].data, hex("56 78"));

    // Octet-string and real transport sizes count bytes, not bits.
    for (const char* size : {"07", "09"}) {
        // The length 4 stands for four bytes here. Taken as bits it would round up to a single
        // byte, and the float would be cut.
        const auto bytes = parseReadVarResponse(
            hex(std::string("32 03 00 00 00 02 00 02 00 08 00 00 04 01 FF ") + size + " 00 04 3F C0 00 00"), 1);
        ASSERT_TRUE(bytes.ok) << bytes.error;
        EXPECT_EQ(bytes.items[0].data, hex("3F C0 00 00"));
    }
}

TEST(S7Services, RefusesBadReplies) {
    struct Case {
        std::string pdu;
        std::size_t expected;
        std::string error;
    } cases[] = {
        {"32 03 00 00 00 02 00 02 00 00 85 04 04 01", 1, "Read Var failed at PDU level (errorClass=133, errorCode=4)"},
        {"32 02 00 00 00 02 00 02 00 00 00 00 04 01", 1, "Expected Ack-Data ROSCTR (0x03)"},
        {"33 03 00 00 00 02 00 02 00 00 00 00 04 01", 1, "Unexpected S7 protocol id"},
        {"32 03 00 00 00 02 00 02 00", 1, "S7 PDU too short for an Ack-Data header (need 12 bytes)"},
        {"32 03 00 00 00 02 00 02 00 08 00 00 04 01", 1, "S7 PDU shorter than its declared parameter+data length"},
        {"32 03 00 00 00 02 00 02 00 00 00 00 04 03", 2, "Read Var response item count (3) does not match the request (2)"},
        {"32 03 00 00 00 02 00 02 00 00 00 00 05 01", 1, "Unexpected function code in Read Var response"},
        {"32 03 00 00 00 02 00 01 00 00 00 00 04", 1, "Read Var parameter section too short"},
        {"32 03 00 00 00 02 00 02 00 06 00 00 04 02 FF 04 00 10 12 34", 2, "Read Var data section truncated (item 1)"},
        {"32 03 00 00 00 02 00 02 00 04 00 00 04 01 FF 03 00 01", 1, "Read Var item 0 header truncated"},
        {"32 03 00 00 00 02 00 02 00 06 00 00 04 01 FF 04 00 20 12 34", 1, "Read Var item 0 data truncated"},
    };
    for (const auto& c : cases) {
        // Three answers to two requests are an error, since the results carry no address and can
        // only be matched by position. The error class is printed in decimal, 0x85 as 133. In the
        // last row 0x20 bits ask for 4 bytes while 2 are there.
        const auto result = parseReadVarResponse(hex(c.pdu), c.expected);
        EXPECT_FALSE(result.ok) << c.pdu;
        EXPECT_EQ(result.error, c.error) << c.pdu;
    }
}

TEST(S7Services, ParsesSetupAndWriteReplies) {
    // The last two bytes are the granted size, 0x00F0 = 240. A six-byte parameter section ends
    // before them, so it is refused below.
    const auto granted = parseSetupCommunicationResponse(hex("32 03 00 00 00 01 00 08 00 00 00 00 F0 00 00 01 00 01 00 F0"));
    ASSERT_TRUE(granted.ok) << granted.error;
    EXPECT_EQ(granted.pduSize, 240);
    EXPECT_EQ(parseSetupCommunicationResponse(hex("32 03 00 00 00 01 00 06 00 00 00 00 F0 00 00 01 00 01")).error,
              "Setup Communication parameter section too short");
    EXPECT_EQ(parseSetupCommunicationResponse(hex("32 03 00 00 00 01 00 08 00 00 81 04 F0 00 00 01 00 01 00 F0")).error,
              "Setup Communication failed (errorClass=129, errorCode=4)");

    const auto written = parseWriteVarResponse(hex("32 03 00 00 00 03 00 02 00 01 00 00 05 01 FF"), 1);
    ASSERT_TRUE(written.ok) << written.error;
    EXPECT_EQ(written.returnCodes, hex("FF"));
    EXPECT_EQ(parseWriteVarResponse(hex("32 03 00 00 00 03 00 02 00 00 00 00 05 01"), 1).error,
              "Write Var data section shorter than the item count");
    EXPECT_EQ(parseWriteVarResponse(hex("32 03 00 00 00 03 00 02 00 01 00 00 04 01 FF"), 1).error,
              "Unexpected function code in Write Var response");

    EXPECT_EQ(s7ReturnCodeText(0x0A), "Data type inconsistent");
    EXPECT_EQ(s7ReturnCodeText(0x07), "Return code 0x07");
    EXPECT_EQ(s7ReturnCodeText(0x85), "Return code 0x85");
}

TEST(S7Values, DecodesEveryType) {
    EXPECT_EQ(decodeS7Value(S7DataType::Int, hex("FF FE")), core::TagValue(std::int32_t{-2}));
    EXPECT_EQ(decodeS7Value(S7DataType::Word, hex("FF FE")), core::TagValue(std::int32_t{65534}));
    EXPECT_EQ(decodeS7Value(S7DataType::DInt, hex("FF FF FF FE")), core::TagValue(std::int64_t{-2}));
    EXPECT_EQ(decodeS7Value(S7DataType::Byte, hex("FF")), core::TagValue(std::int32_t{255}));
    EXPECT_EQ(decodeS7Value(S7DataType::Real, hex("3F C0 00 00")), core::TagValue(1.5f));
    // Only bit 0 of the byte counts: 02 gives false and 03 gives true.
    EXPECT_EQ(decodeS7Value(S7DataType::Bit, hex("02")), core::TagValue(false));
    EXPECT_EQ(decodeS7Value(S7DataType::Bit, hex("03")), core::TagValue(true));
    // Three bytes are too few for a Real. The result is then a plain false, which a caller cannot
    // tell from a real false bit by the value alone.
    EXPECT_EQ(decodeS7Value(S7DataType::Real, hex("3F C0 00")), core::TagValue(false));
}

TEST(S7Values, EncodesWhatFitsAndRefusesTheRest) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Integer types take a number only if it is whole and in range: 32767.9 is refused for Int,
    // not cut to 32767. Real refuses NaN and 1e39, which is beyond the largest float. A bit needs
    // no whole number, so 0.25 sets it.
    struct Case {
        S7DataType type;
        core::TagValue value;
        std::optional<std::string> bytes;  // nothing: refused
    } cases[] = {
        {S7DataType::Int, std::int32_t{-1}, "FF FF"},
        {S7DataType::Word, std::int32_t{-1}, std::nullopt},
        {S7DataType::DInt, std::int32_t{-1}, "FF FF FF FF"},
        {S7DataType::Byte, 255.0, "FF"},
        {S7DataType::Byte, 256.0, std::nullopt},
        {S7DataType::Byte, 12.5, std::nullopt},
        {S7DataType::Int, 32767.9, std::nullopt},
        {S7DataType::Int, -32768.0, "80 00"},
        {S7DataType::Int, 32768.0, std::nullopt},
        {S7DataType::DInt, std::int64_t{2147483648LL}, std::nullopt},
        {S7DataType::DInt, std::int64_t{2147483647LL}, "7F FF FF FF"},
        {S7DataType::Real, 1e39, std::nullopt},
        {S7DataType::Real, 1.5, "3F C0 00 00"},
        {S7DataType::Real, nan, std::nullopt},
        {S7DataType::Real, true, "3F 80 00 00"},
        {S7DataType::Word, true, "00 01"},
        {S7DataType::Bit, true, "01"},
        {S7DataType::Bit, 0.25f, "01"},
        {S7DataType::Bit, nan, std::nullopt},
    };
    for (const auto& c : cases) {
        // Starts non-empty to show that a successful encode replaces the old content and a refused
        // number empties it.
        S7Bytes out{0xEE};
        const bool ok = encodeS7Value(c.type, c.value, out);
        ASSERT_EQ(ok, c.bytes.has_value()) << static_cast<int>(c.type) << " index " << c.value.index();
        EXPECT_EQ(out, c.bytes ? hex(*c.bytes) : S7Bytes{});
    }
    // Text is refused even when it reads as a number, and here the buffer keeps its old content,
    // unlike after a refused number.
    S7Bytes untouched{0xEE};
    EXPECT_FALSE(encodeS7Value(S7DataType::Int, std::string("7"), untouched));
    EXPECT_EQ(untouched, S7Bytes{0xEE});
}

TEST(S7Addresses, ParsesEveryForm) {
    // Where the text names no type, the width picks it: DBW gives Int, DBD gives Real and MB gives
    // Byte. Areas other than DB report block 0, and addresses without a bit report bit 0. Leading
    // zeros are accepted, so MB007 is byte 7.
    struct Case {
        std::string text;
        S7Area area;
        int db, byte, bit;
        S7DataType type;
    } cases[] = {
        {"db5.dbw10:uint", S7Area::DB, 5, 10, 0, S7DataType::Word},
        {"DB5.DBW10", S7Area::DB, 5, 10, 0, S7DataType::Int},
        {"DB1.DBD4", S7Area::DB, 1, 4, 0, S7DataType::Real},
        {"DB1.DBD4:DINT", S7Area::DB, 1, 4, 0, S7DataType::DInt},
        {"DB1.DBX0.7", S7Area::DB, 1, 0, 7, S7DataType::Bit},
        {"DB65535.DBB2097151", S7Area::DB, 65535, 2097151, 0, S7DataType::Byte},
        {"MB007", S7Area::M, 0, 7, 0, S7DataType::Byte},
        {"MW4:WORD", S7Area::M, 0, 4, 0, S7DataType::Word},
        {"MD8:DINT", S7Area::M, 0, 8, 0, S7DataType::DInt},
        {"M3.1", S7Area::M, 0, 3, 1, S7DataType::Bit},
        {"Q2.3", S7Area::Q, 0, 2, 3, S7DataType::Bit},
        {"I-0.0", S7Area::I, 0, 0, 0, S7DataType::Bit},
    };
    for (const auto& c : cases) {
        const auto parsed = S7Address::parse(c.text);
        ASSERT_TRUE(parsed) << c.text;
        EXPECT_EQ(parsed->areaKind(), c.area) << c.text;
        EXPECT_EQ(parsed->dbNumber, c.db) << c.text;
        EXPECT_EQ(parsed->byteOffset, c.byte) << c.text;
        EXPECT_EQ(parsed->bit, c.bit) << c.text;
        EXPECT_EQ(parsed->dataType(), c.type) << c.text;
    }
}

TEST(S7Addresses, RefusesMalformedAndOutOfReachAddresses) {
    for (const char* text :
         {"", "DB1.DBD4:REAL", "DB1.DBX0.8", "DB1.DBX0.1.2", "DB1.DBX0", "DB1.DBX0.1:BOOL", "DB1", "DB", "DBA.DBW0",
          "DB1.W0", "DB1.DB", "DB1.DBW", "DB1.DBW0:", "MB7:INT", "MW4:REAL", "MW", "M", "MX1.0", "IB0", "I0.0:BOOL",
          ":DB1", "X1.0", " M1.0", "MB2147483648", "MB4294967296", "MB-1",
          // Beyond what a request item can carry: refused, never cut onto another variable.
          "DB65536.DBW0", "DB1.DBW2097152", "M2097152.0"}) {
        // A suffix that only repeats the default type, as in DB1.DBD4:REAL, is refused too. The
        // large numbers check for wrap-around: 4294967296 is 2^32 and would become 0 in 32 bits,
        // and byte 2097152 * 8 = 2^24 needs one bit more than the address field has.
        EXPECT_FALSE(S7Address::parse(text)) << text;
    }
}

TEST(S7Batches, FollowThePduSize) {
    // A read request is 12 fixed bytes plus 12 per item, so 240 leaves room for (240 - 12) / 12 =
    // 19 items and 100 for 7. Two limits apply: at least one item, even at 23 where the division
    // gives 0, and at most 20, even at 480 where it gives 39.
    struct Case {
        std::uint32_t pduSize;
        std::size_t per;
    } cases[] = {{240, 19}, {100, 7}, {36, 2}, {23, 1}, {480, 20}, {960, 20}};
    for (const auto& c : cases) {
        const auto batches = planReadBatches(45, c.pduSize);
        ASSERT_FALSE(batches.empty());
        EXPECT_EQ(batches.front().count, c.per) << c.pduSize;
        // Each batch must start where the one before ended, so that no item is skipped or read
        // twice, and together they must reach all 45.
        std::size_t next = 0;
        for (const auto& b : batches) {
            EXPECT_EQ(b.first, next);
            next += b.count;
        }
        EXPECT_EQ(next, 45u);
    }
    EXPECT_TRUE(planReadBatches(0, 240).empty());
}

}  // namespace
}  // namespace arvane::drivers
