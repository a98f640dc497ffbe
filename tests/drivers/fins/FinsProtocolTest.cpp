/*
 * Checks the FINS driver's building blocks without a device: command frames, the FINS/TCP wrapper
 * and handshake, response parsing, value conversion and address texts. Frames are written as hex
 * text and compared byte for byte with what the builders return or the parsers accept. An address
 * text yields an area, word, bit and data type; the builders take the first three, and the value
 * conversion takes the type. Refusals are tested as closely as successes, including the exact
 * message and what is left in the output.
 */
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "drivers/fins/FinsProtocol.h"
#include "drivers/fins/OmronAddress.h"

namespace arvane::drivers {
namespace {

using namespace FinsProtocol;

// Turns spaced hex text into bytes, two digits at a time; spaces may stand only between pairs. A
// single digit left at the end is dropped without notice, and text that is not hex makes std::stoi
// throw.
FinsBytes hex(const std::string& text) {
    FinsBytes out;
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

// The three fields land in bytes 4, 7 and 9 of the ten-byte header: destination node 10, source
// node 1 and service ID 7. The text form below must be kept in step with them, since both are used
// for the same frames.
const FinsHeaderFields kHeader{10, 1, 7};
const std::string kHeaderHex = "80 00 02 00 0A 00 00 01 00 07 ";

TEST(FinsFrames, BuildsCommandsAndTcpFrames) {
    EXPECT_EQ(buildHeader(kHeader), hex(kHeaderHex));
    // Numbers are big-endian: command 01 01, area code 82, word 100 as 00 64, bit 0, then the
    // count as 00 02.
    EXPECT_EQ(buildMemoryAreaRead(kHeader, OmronArea::DM, 100, 0, false, 2), hex(kHeaderHex + "01 01 82 00 64 00 00 02"));
    EXPECT_EQ(buildMemoryAreaRead(kHeader, OmronArea::CIO, 12, 3, true, 1), hex(kHeaderHex + "01 01 30 00 0C 03 00 01"));
    // Bit 9 is passed in, but this is a word access, so the bit byte goes out as 0.
    EXPECT_EQ(buildMemoryAreaWrite(kHeader, OmronArea::HR, 5, 9, false, 1, hex("12 34")),
              hex(kHeaderHex + "01 02 B2 00 05 00 00 01 12 34"));
    // The pair holds the code for word access first and the code for bit access second.
    EXPECT_EQ(areaCodes(OmronArea::WR), std::make_pair(std::uint8_t{0xB1}, std::uint8_t{0x31}));
    EXPECT_EQ(areaCodes(OmronArea::AR), std::make_pair(std::uint8_t{0xB3}, std::uint8_t{0x33}));

    EXPECT_EQ(buildNodeAddressRequest(0), hex("46 49 4E 53 00 00 00 0C 00 00 00 00 00 00 00 00 00 00 00 00"));
    EXPECT_EQ(buildNodeAddressRequest(5).back(), 0x05);
    const auto wrapped = wrapTcpFrame(FinsBytes(18, 0x11));
    // The wrapper adds 16 bytes, but the length field counts only what follows it: 8 bytes of
    // command and error code plus 18 of payload give 26, or 0x1A.
    ASSERT_EQ(wrapped.size(), 34u);
    EXPECT_EQ(FinsBytes(wrapped.begin(), wrapped.begin() + 16), hex("46 49 4E 53 00 00 00 1A 00 00 00 02 00 00 00 00"));
}

TEST(FinsFrames, ChecksTcpFramesAndTheHandshake) {
    std::string error;
    // Only the first eight bytes are needed, so a reader can learn how much more to fetch. The
    // limit is inclusive: 0x07E4 is 2020 and passes, one more is refused. A length of 0 passes
    // this check too.
    EXPECT_EQ(checkTcpHeader(hex("46 49 4E 53 00 00 07 E4"), error), 2020u);
    EXPECT_EQ(checkTcpHeader(hex("46 49 4E 53 00 00 00 00"), error), 0u);
    EXPECT_FALSE(checkTcpHeader(hex("46 49 4E 53 00 00 07 E5"), error));
    EXPECT_EQ(error, "FINS/TCP length 2021 exceeds the protocol maximum of 2020");
    EXPECT_FALSE(checkTcpHeader(hex("46 49 4E 54 00 00 00 08"), error));
    EXPECT_EQ(error, "missing 'FINS' magic in the FINS/TCP header");

    // An empty inner text means an accepted frame with no payload, while nullopt means a refusal
    // with the given message. The two must stay distinct, as the first row is a valid frame of
    // length 8.
    struct Unwrap {
        std::string frame;
        std::optional<std::string> inner;
        std::string error;
    } unwraps[] = {
        {"46 49 4E 53 00 00 00 08 00 00 00 02 00 00 00 00", "", ""},
        {"46 49 4E 53 00 00 00 0A 00 00 00 02 00 00 00 00 C0 00", "C0 00", ""},
        {"46 49 4E 53 00 00 00 08 00 00 00 01 00 00 00 00", std::nullopt,
         "unexpected FINS/TCP command code 1 (expected frame relay)"},
        {"46 49 4E 53 00 00 00 08 00 00 00 02 00 00 00 03", std::nullopt, "FINS/TCP frame carries error code 3"},
        {"46 49 4E 53 00 00 00 08 00 00 00 02 00 00 00", std::nullopt,
         "frame shorter than the fixed FINS/TCP header + command code + error code"},
        {"46 49 4E 00 00 00 00 08 00 00 00 02 00 00 00 00", std::nullopt, "missing 'FINS' magic"},
    };
    for (const auto& c : unwraps) {
        std::string why;
        const auto inner = unwrapTcpFrame(hex(c.frame), why);
        ASSERT_EQ(inner.has_value(), c.inner.has_value()) << c.frame;
        if (inner) EXPECT_EQ(*inner, hex(*c.inner));
        else EXPECT_EQ(why, c.error);
    }

    const auto accepted =
        parseNodeAddressResponse(hex("46 49 4E 53 00 00 00 10 00 00 00 01 00 00 00 00 00 00 00 EF 00 00 00 0A"));
    ASSERT_TRUE(accepted.ok) << accepted.error;
    // Each node is sent as a four-byte big-endian field, of which the last byte is the node
    // number.
    EXPECT_EQ(accepted.clientNode, 0xEF);
    EXPECT_EQ(accepted.serverNode, 0x0A);
    struct Refused {
        std::string frame;
        std::string error;
    } refusals[] = {
        {"46 49 4E 53 00 00 00 0C 00 00 00 01 00 00 00 00 00 00 00 EF",
         "handshake response payload shorter than errorCode+clientNode+serverNode"},
        {"46 49 4E 53 00 00 00 10 00 00 00 02 00 00 00 00 00 00 00 EF 00 00 00 0A",
         "unexpected FINS/TCP command code 2 (expected node-address response)"},
        {"46 49 4E 53 00 00 00 10 00 00 00 01 00 00 00 21 00 00 00 EF 00 00 00 0A",
         "FINS/TCP handshake refused, error code 33"},
        {"46 49 4E 53 00 00 00 10 00 00", "handshake response shorter than the fixed FINS/TCP header + command code"},
    };
    for (const auto& c : refusals) {
        const auto result = parseNodeAddressResponse(hex(c.frame));
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.error, c.error);
        // The nodes stay 0 on refusal, even in the rows where the frame does contain a client
        // node.
        EXPECT_EQ(result.clientNode, 0);
    }
}

TEST(FinsFrames, ChecksResponsesAndEndCodes) {
    // After the ten header bytes come the command, a two-byte end code and the data. Four words
    // need 8 bytes, so the extra AA BB is dropped from the result.
    const auto read = parseMemoryAreaReadResponse(hex(kHeaderHex + "01 01 00 00 00 01 00 02 00 03 00 04 AA BB"), 4, false);
    ASSERT_TRUE(read.ok) << read.error;
    EXPECT_EQ(read.data, hex("00 01 00 02 00 03 00 04"));
    EXPECT_EQ(parseMemoryAreaReadResponse(hex(kHeaderHex + "01 01 00 00 00 01 00 02 00 03 00"), 4, false).error,
              "response data shorter than the requested item count");
    EXPECT_TRUE(parseMemoryAreaReadResponse(hex(kHeaderHex + "01 01 00 00"), 0, false).ok);
    // A bit item takes one whole byte, so three bits need 3 bytes and not 6.
    const auto bits = parseMemoryAreaReadResponse(hex(kHeaderHex + "01 01 00 00 01 00 01"), 3, true);
    ASSERT_TRUE(bits.ok);
    EXPECT_EQ(bits.data, hex("01 00 01"));

    const auto refused = parseMemoryAreaReadResponse(hex(kHeaderHex + "01 01 11 03"), 1, false);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.mainCode, 0x11);
    EXPECT_EQ(refused.subCode, 0x03);
    EXPECT_EQ(refused.error, "FINS end code 0x1103 (address range exceeded)");
    // The relay bit and the CPU error flags say nothing about the command itself.
    const auto flagged = parseMemoryAreaReadResponse(hex(kHeaderHex + "01 01 80 40 12 34"), 1, false);
    // Bit 0x80 of the first end code byte and 0x40 of the second are masked out before the test,
    // so 80 40 counts as 00 00 and the data is used.
    ASSERT_TRUE(flagged.ok) << flagged.error;
    EXPECT_EQ(flagged.data, hex("12 34"));
    // The meaning is looked up with the flags removed, as 11 03, but the message keeps the raw
    // bytes 91 43.
    EXPECT_EQ(parseMemoryAreaReadResponse(hex(kHeaderHex + "01 01 91 43"), 1, false).error,
              "FINS end code 0x9143 (address range exceeded)");
    EXPECT_EQ(describeEndCode(0x25, 0x03), "FINS end code 0x2503 (write not possible — protected/read-only)");
    EXPECT_EQ(describeEndCode(0x30, 0x01), "FINS end code 0x3001 (unrecognized end code)");

    EXPECT_TRUE(parseMemoryAreaWriteResponse(hex(kHeaderHex + "01 02 00 00")).ok);
    EXPECT_TRUE(parseMemoryAreaWriteResponse(hex(kHeaderHex + "01 02 00 80")).ok);
    // The command echo must match, so a read response is not taken for the answer to a write, even
    // with a good end code.
    EXPECT_EQ(parseMemoryAreaWriteResponse(hex(kHeaderHex + "01 01 00 00")).error,
              "response command code does not match Memory Area Write (0102)");
    // The fixed prefix is 10 + 2 + 2 = 14 bytes, and this frame has 13.
    EXPECT_EQ(parseMemoryAreaWriteResponse(hex(kHeaderHex + "01 02 00")).error,
              "frame shorter than the fixed response prefix");
    EXPECT_EQ(parseMemoryAreaWriteResponse(hex(kHeaderHex + "01 02 25 03")).subCode, 0x03);
}

TEST(FinsFrames, DerivesNodesFromIpv4Texts) {
    EXPECT_EQ(nodeFromIpv4("192.168.1.20"), 20);
    // The last octet becomes the node. Leading zeros are read as decimal, so 007 is 7, but the
    // text must still have exactly four parts of plain digits, none above 255.
    EXPECT_EQ(nodeFromIpv4("10.0.0.007"), 7);
    for (const char* text : {"192.168.1", "192.168.1.256", "192.168.1.1234", "plc.local", "192.168..1", "192.168.1.+1",
                             "", "1.2.3.4.5"})
        EXPECT_FALSE(nodeFromIpv4(text)) << text;
}

TEST(FinsValues, EncodesWhatFitsAndRefusesTheRest) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Two-word values put the low word first, with each word big-endian: 65538 is 0x00010002 and
    // becomes 00 02 00 01. Integer types take a double only if it is whole and in range, so 3.0
    // passes while 2.5 and 32768.0 do not. Float32 refuses infinity and 1e39, which is beyond its
    // range, but accepts rounding: 16777217 is stored as 16777216. For Bit, any finite non-zero
    // number is 1.
    struct Case {
        OmronDataType type;
        core::TagValue value;
        std::optional<std::string> bytes;  // nothing: refused
    } cases[] = {
        {OmronDataType::Int16, std::int32_t{-2}, "FF FE"},
        {OmronDataType::UInt16, std::int32_t{65535}, "FF FF"},
        {OmronDataType::Int32, std::int32_t{-2}, "FF FE FF FF"},
        {OmronDataType::UInt32, std::int64_t{65538}, "00 02 00 01"},
        {OmronDataType::Float32, 1.0, "00 00 3F 80"},
        {OmronDataType::Bit, true, "01"},
        {OmronDataType::Int16, true, "00 01"},
        {OmronDataType::Int32, true, "00 01 00 00"},
        {OmronDataType::Float32, true, "00 00 3F 80"},
        {OmronDataType::Int16, 2.5, std::nullopt},
        {OmronDataType::UInt32, 2.5, std::nullopt},
        {OmronDataType::Int16, 3.0, "00 03"},
        {OmronDataType::Int16, 32767.0, "7F FF"},
        {OmronDataType::Int16, 32768.0, std::nullopt},
        {OmronDataType::UInt16, -1.0, std::nullopt},
        {OmronDataType::UInt32, -1.0, std::nullopt},
        {OmronDataType::UInt16, std::int32_t{65536}, std::nullopt},
        {OmronDataType::UInt16, std::int64_t{-1}, std::nullopt},
        {OmronDataType::UInt32, std::int64_t{4294967295LL}, "FF FF FF FF"},
        {OmronDataType::UInt32, std::int64_t{4294967296LL}, std::nullopt},
        {OmronDataType::Int32, std::int64_t{2147483648LL}, std::nullopt},
        {OmronDataType::Bit, nan, std::nullopt},
        {OmronDataType::Float32, inf, std::nullopt},
        {OmronDataType::Float32, 1e39, std::nullopt},
        {OmronDataType::Float32, 1e38, "76 99 7E 96"},
        {OmronDataType::Bit, 0.25, "01"},
        {OmronDataType::Float32, std::int64_t{16777217}, "00 00 4B 80"},
    };
    for (const auto& c : cases) {
        FinsBytes out;
        const bool ok = encodeValue(c.type, c.value, out);
        ASSERT_EQ(ok, c.bytes.has_value()) << static_cast<int>(c.type) << " index " << c.value.index();
        // A refused value must leave the output empty, with no partly written bytes.
        EXPECT_EQ(out, c.bytes ? hex(*c.bytes) : FinsBytes{});
    }
    FinsBytes untouched{0xEE};
    // Text is refused even if it looks like a number, and bytes already in the output survive the
    // refusal.
    EXPECT_FALSE(encodeValue(OmronDataType::Bit, std::string("1"), untouched));
    EXPECT_EQ(untouched, FinsBytes{0xEE});
}

TEST(FinsValues, DecodesEveryType) {
    // Both 32-bit types decode to a 64-bit value, so the upper half of UInt32 stays positive. The
    // 16-bit types decode to 32 bits for the same reason.
    EXPECT_EQ(decodeValue(OmronDataType::Int32, hex("00 02 00 01")), core::TagValue(std::int64_t{65538}));
    EXPECT_EQ(decodeValue(OmronDataType::UInt32, hex("00 02 00 01")), core::TagValue(std::int64_t{65538}));
    EXPECT_EQ(decodeValue(OmronDataType::Int32, hex("FF FE FF FF")), core::TagValue(std::int64_t{-2}));
    EXPECT_EQ(decodeValue(OmronDataType::UInt32, hex("FF FE FF FF")), core::TagValue(std::int64_t{4294967294LL}));
    EXPECT_EQ(decodeValue(OmronDataType::Int16, hex("FF FE")), core::TagValue(std::int32_t{-2}));
    EXPECT_EQ(decodeValue(OmronDataType::UInt16, hex("FF FE")), core::TagValue(std::int32_t{65534}));
    EXPECT_EQ(decodeValue(OmronDataType::Float32, hex("00 00 3F 80")), core::TagValue(1.0f));
    EXPECT_EQ(decodeValue(OmronDataType::Bit, hex("03")), core::TagValue(true));
    // Input too short for the type gives a bool false whatever type was asked for, so callers that
    // must notice short data have to compare the length themselves.
    EXPECT_EQ(decodeValue(OmronDataType::Int16, hex("01")), core::TagValue(false));
    EXPECT_EQ(decodeValue(OmronDataType::Float32, hex("00 00 3F")), core::TagValue(false));
}

TEST(OmronAddresses, ParsesEveryForm) {
    // Area prefixes and type names ignore case, and the short and long prefixes are equivalent.
    // Without a suffix the type is Int16; a bit suffix makes it Bit. A minus sign passes only
    // before zero, as in D-0, because the range is checked on the parsed number.
    struct Case {
        std::string text;
        OmronArea area;
        int word, bit;
        OmronDataType type;
    } cases[] = {
        {"d100", OmronArea::DM, 100, 0, OmronDataType::Int16},
        {"DM100:float32", OmronArea::DM, 100, 0, OmronDataType::Float32},
        {"CIO0.15", OmronArea::CIO, 0, 15, OmronDataType::Bit},
        {"W7", OmronArea::WR, 7, 0, OmronDataType::Int16},
        {"WR7:uint16", OmronArea::WR, 7, 0, OmronDataType::UInt16},
        {"H7:INT32", OmronArea::HR, 7, 0, OmronDataType::Int32},
        {"HR7:UINT32", OmronArea::HR, 7, 0, OmronDataType::UInt32},
        {"A7:INT16", OmronArea::AR, 7, 0, OmronDataType::Int16},
        {"AR65535", OmronArea::AR, 65535, 0, OmronDataType::Int16},
        {"D-0", OmronArea::DM, 0, 0, OmronDataType::Int16},
        {"D007", OmronArea::DM, 7, 0, OmronDataType::Int16},
        {"D5.-0", OmronArea::DM, 5, 0, OmronDataType::Bit},
    };
    for (const auto& c : cases) {
        const auto parsed = OmronAddress::parse(c.text);
        ASSERT_TRUE(parsed) << c.text;
        EXPECT_EQ(parsed->areaKind(), c.area) << c.text;
        EXPECT_EQ(parsed->word, c.word) << c.text;
        EXPECT_EQ(parsed->bit, c.bit) << c.text;
        EXPECT_EQ(parsed->dataType(), c.type) << c.text;
    }
    EXPECT_EQ(omronWordCount(OmronDataType::UInt16), 1);
    EXPECT_EQ(omronWordCount(OmronDataType::Float32), 2);
    // Values outside the listed types give 0 words.
    EXPECT_EQ(omronWordCount(static_cast<OmronDataType>(6)), 0);
    EXPECT_EQ(omronWordCount(static_cast<OmronDataType>(-1)), 0);
}

TEST(OmronAddresses, RefusesMalformedAndOutOfReachAddresses) {
    // The rows cover unknown or incomplete prefixes, missing numbers, bits above 15, a bit
    // combined with a type, unknown type names and stray spaces. D2147483648 is one more than a
    // signed 32-bit integer can hold, so it must fail in the number conversion without
    // overflowing.
    for (const char* text : {"", "C7", "CI7", "E7", "X7", "D", "DM", "CIO", "W", "WR", "DMX1", "D100.16", "D100.1.2",
                             "D100.", "D.5", "D100.3:INT16", "D100:INT16.3", "D100:", "D100:INT", "D100:BOOL",
                             ":D100", " D100", "D100 ", "D2147483648", "D-1",
                             // Beyond the 16-bit word field: refused, never wrapped onto word 0.
                             "D65536", "CIO65536.0"}) {
        EXPECT_FALSE(OmronAddress::parse(text)) << text;
    }
}

}  // namespace
}  // namespace arvane::drivers
