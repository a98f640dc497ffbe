/*
 * Checks the parts of the modbus driver that need no connection: turning address text into area,
 * offset and type, converting values to registers and back, and grouping addresses into read
 * blocks. Plain Modbus addresses and CLICK addresses have separate parsers, and the dialect switch
 * at the end chooses between them. The plain parser reports a refusal through the log, so those
 * tests capture it, while the CLICK parser returns its error text in the result. Register tests
 * pass word and byte order as 0 for big and 1 for little.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "support/LogCapture.h"
#include "drivers/modbus/ClickAddress.h"
#include "drivers/modbus/ModbusDriver.h"
#include "drivers/modbus/ModbusReadPlan.h"

using namespace arvane::drivers;
using arvane::core::TagValue;
using Regs = std::vector<std::uint16_t>;

namespace {

TEST(ModbusAddress, ParsesAreasOffsetsAndTypes) {
    struct Case {
        const char* text;
        ModbusArea area;
        int offset;
        ModbusValueType type;
    };
    // Case of the letters does not matter. Without a type, register areas default to Int16 and bit
    // areas to Bool. The float64 at 65532 fills 65532 to 65535, the highest place where four
    // registers fit.
    const Case good[] = {
        {"hr100", ModbusArea::HoldingRegister, 100, ModbusValueType::Int16},
        {"Hr100:FLOAT32", ModbusArea::HoldingRegister, 100, ModbusValueType::Float32},
        {"IR7:uint16", ModbusArea::InputRegister, 7, ModbusValueType::UInt16},
        {"C5:bool", ModbusArea::Coil, 5, ModbusValueType::Bool},
        {"DI12", ModbusArea::DiscreteInput, 12, ModbusValueType::Bool},
        {"HR65535", ModbusArea::HoldingRegister, 65535, ModbusValueType::Int16},
        {"HR65532:float64", ModbusArea::HoldingRegister, 65532, ModbusValueType::Float64},
    };
    for (const auto& c : good) {
        const auto a = ModbusDriver::parseAddress(c.text);
        ASSERT_TRUE(a) << c.text;
        EXPECT_EQ(a->area, c.area) << c.text;
        EXPECT_EQ(a->offset, c.offset) << c.text;
        EXPECT_EQ(a->type, c.type) << c.text;
    }
}

TEST(ModbusAddress, RefusesMalformedAddressesWithTheirReason) {
    struct Case {
        const char* text;
        const char* reason;
    };
    // The colon ends the offset, so "HR:100" has none. "CO5" is matched as area C and then fails
    // on "O5". A known type on the wrong area gets a different reason from an unknown type name.
    const Case bad[] = {
        {"C", "missing offset"},
        {"HR:100", "missing offset"},
        {"HR:int16", "missing offset"},
        {"C5:int16", "explicit type 'int16' not allowed"},
        {"C5:foo", "unknown type 'foo'"},
        {"HR5:bool", "bool type not allowed on register areas"},
        {"HR5:", "unknown type ''"},
        {"HR-1", "offset must be an integer 0-65535"},
        {"HR65536", "offset must be an integer 0-65535"},
        {"X5", "unknown area prefix"},
        {"CO5", "offset must be an integer 0-65535"},
        // The last register of the value would lie past 65535.
        {"HR65535:int32", "run past 65535"},
        {"IR65533:uint64", "run past 65535"},
    };
    for (const auto& c : bad) {
        // A fresh capture for each case keeps the reason logged for an earlier address from
        // satisfying this check.
        kordo::testsupport::LogCapture log;
        EXPECT_FALSE(ModbusDriver::parseAddress(c.text)) << c.text;
        EXPECT_TRUE(log.contains(c.reason)) << c.text;
    }
}

TEST(ModbusRegisters, EncodesInEveryWordAndByteOrder) {
    struct Case {
        std::int32_t word;
        std::int32_t byte;
        Regs expected;
    };
    // 1.0f is 0x3F800000. Word order 1 swaps the two registers, byte order 1 swaps the bytes
    // inside each register, and the two settings act independently.
    const Case cases[] = {{0, 0, {0x3F80, 0x0000}}, {1, 0, {0x0000, 0x3F80}}, {0, 1, {0x803F, 0x0000}}, {1, 1, {0x0000, 0x803F}}};
    for (const auto& c : cases) {
        Regs out;
        ASSERT_TRUE(ModbusDriver::encodeRegisters(ModbusValueType::Float32, c.word, c.byte, TagValue{1.0f}, out));
        EXPECT_EQ(out, c.expected);
        // std::get also checks that Float32 decodes to the float alternative; a double would throw
        // here.
        EXPECT_EQ(std::get<float>(ModbusDriver::decodeRegisters(ModbusValueType::Float32, c.word, c.byte, out)), 1.0f);
    }
    Regs out;
    ASSERT_TRUE(ModbusDriver::encodeRegisters(ModbusValueType::Int64, 1, 0, TagValue{std::int64_t{0x0102030405060708}}, out));
    // Word order reverses all four registers, not pairs of them, and leaves the bytes in each
    // register alone.
    EXPECT_EQ(out, (Regs{0x0708, 0x0506, 0x0304, 0x0102}));
}

TEST(ModbusRegisters, RoundTripsEveryTypeInEveryOrder) {
    // Comparing variants compares the alternative held as well as the number, so each value is
    // written as the type decoding returns: int32 for the 16-bit types, int64 for the wider
    // integers. 65000 would come back negative if read as signed.
    const std::pair<ModbusValueType, TagValue> values[] = {
        {ModbusValueType::Int16, std::int32_t{-1234}},
        {ModbusValueType::UInt16, std::int32_t{65000}},
        {ModbusValueType::Int32, std::int64_t{-70000}},
        {ModbusValueType::UInt32, std::int64_t{4000000000}},
        {ModbusValueType::Float32, 3.5f},
        {ModbusValueType::Int64, std::int64_t{-1234567890123}},
        {ModbusValueType::UInt64, std::int64_t{1234567890123}},
        {ModbusValueType::Float64, -2.25e100},
    };
    for (const auto& [type, value] : values)
        for (int word = 0; word < 2; ++word)
            for (int byte = 0; byte < 2; ++byte) {
                Regs regs;
                ASSERT_TRUE(ModbusDriver::encodeRegisters(type, word, byte, value, regs));
                EXPECT_EQ(ModbusDriver::decodeRegisters(type, word, byte, regs), value)
                    << static_cast<int>(type) << " " << word << byte;
            }
}

TEST(ModbusRegisters, RefusesValuesThatDoNotFit) {
    Regs out;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(ModbusDriver::encodeRegisters(ModbusValueType::Int16, 0, 0, TagValue{std::int32_t{32767}}, out));
    // A double is accepted for an integer type as long as it is whole and in range.
    EXPECT_TRUE(ModbusDriver::encodeRegisters(ModbusValueType::Int16, 0, 0, TagValue{32767.0}, out));
    EXPECT_FALSE(ModbusDriver::encodeRegisters(ModbusValueType::Int16, 0, 0, TagValue{std::int32_t{32768}}, out));
    EXPECT_FALSE(ModbusDriver::encodeRegisters(ModbusValueType::Int16, 0, 0, TagValue{1.5}, out));
    EXPECT_FALSE(ModbusDriver::encodeRegisters(ModbusValueType::Int16, 0, 0, TagValue{nan}, out));
    EXPECT_FALSE(ModbusDriver::encodeRegisters(ModbusValueType::UInt16, 0, 0, TagValue{std::int32_t{-1}}, out));
    EXPECT_FALSE(ModbusDriver::encodeRegisters(ModbusValueType::UInt64, 0, 0, TagValue{std::int64_t{-1}}, out));
    // A double can reach the upper half of the unsigned range, which int64 cannot: 1.8e19 lies
    // between 2^63 and 2^64.
    EXPECT_TRUE(ModbusDriver::encodeRegisters(ModbusValueType::UInt64, 0, 0, TagValue{1.8e19}, out));
    EXPECT_FALSE(ModbusDriver::encodeRegisters(ModbusValueType::Float32, 0, 0, TagValue{1e39}, out));
    EXPECT_FALSE(ModbusDriver::encodeRegisters(ModbusValueType::Float64, 0, 0, TagValue{nan}, out));
    // Text is not parsed as a number, even when it looks like one.
    EXPECT_FALSE(ModbusDriver::encodeRegisters(ModbusValueType::Int32, 0, 0, TagValue{std::string("7")}, out));
    // Bool belongs to the bit areas and has no register form.
    EXPECT_FALSE(ModbusDriver::encodeRegisters(ModbusValueType::Bool, 0, 0, TagValue{true}, out));
}

TEST(ModbusRegisters, DecodesSignsAndClampsUInt64) {
    Regs out;
    ASSERT_TRUE(ModbusDriver::encodeRegisters(ModbusValueType::Int32, 0, 0, TagValue{std::int32_t{-2}}, out));
    // -2 is 0xFFFFFFFE. The same two registers give -2 as Int32 and 2^32 - 2 = 4294967294 as
    // UInt32, so the sign comes from the type alone.
    EXPECT_EQ(out, (Regs{0xFFFF, 0xFFFE}));
    EXPECT_EQ(ModbusDriver::decodeRegisters(ModbusValueType::Int32, 0, 0, out), TagValue{std::int64_t{-2}});
    EXPECT_EQ(ModbusDriver::decodeRegisters(ModbusValueType::UInt32, 0, 0, out), TagValue{std::int64_t{4294967294}});
    kordo::testsupport::LogCapture log;
    // The result type is int64, so 2^64 - 1 cannot be represented and is held at the int64
    // maximum, with a log entry.
    EXPECT_EQ(ModbusDriver::decodeRegisters(ModbusValueType::UInt64, 0, 0, {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}),
              TagValue{std::numeric_limits<std::int64_t>::max()});
    EXPECT_TRUE(log.contains("exceeds int64 range — clamping"));
    // Float32 needs two registers; given one, decoding returns false instead of reading past the
    // end.
    EXPECT_EQ(ModbusDriver::decodeRegisters(ModbusValueType::Float32, 0, 0, {0x3F80}), TagValue{false});
}

TEST(ModbusReadPlan, GroupsNeighboursWithinTheLimits) {
    using V = ModbusValueType;
    using A = ModbusArea;
    struct Case {
        std::vector<ReadItem> items;
        std::vector<ReadBlock> blocks;
    };
    // Both lists are one run without gaps, each longer than a single request may be, so only the
    // size limits can split them.
    std::vector<ReadItem> hr130, coils2001;
    for (int i = 0; i < 130; ++i) hr130.push_back({A::HoldingRegister, static_cast<std::uint16_t>(i), V::Int16});
    for (int i = 0; i < 2001; ++i) coils2001.push_back({A::Coil, static_cast<std::uint16_t>(i), V::Bool});
    // Registers 1 and 10 have eight unused ones between them and are bridged; 0 and 11 have ten
    // and are not. The Float64 at 0 already covers register 2, so its block stays at four. The
    // last case shows that blocks come out by area, not in the order asked.
    const Case cases[] = {
        {{{A::HoldingRegister, 0, V::Int16}, {A::HoldingRegister, 1, V::Int16}, {A::HoldingRegister, 10, V::Int16}},
         {{A::HoldingRegister, 0, 11}}},
        {{{A::HoldingRegister, 0, V::Int16}, {A::HoldingRegister, 11, V::Int16}},
         {{A::HoldingRegister, 0, 1}, {A::HoldingRegister, 11, 1}}},
        {{{A::HoldingRegister, 0, V::Float64}, {A::HoldingRegister, 2, V::Int16}}, {{A::HoldingRegister, 0, 4}}},
        {hr130, {{A::HoldingRegister, 0, 125}, {A::HoldingRegister, 125, 5}}},
        {coils2001, {{A::Coil, 0, 2000}, {A::Coil, 2000, 1}}},
        {{{A::DiscreteInput, 5, V::Bool}, {A::InputRegister, 5, V::Int16}, {A::HoldingRegister, 5, V::Int16}},
         {{A::HoldingRegister, 5, 1}, {A::InputRegister, 5, 1}, {A::DiscreteInput, 5, 1}}},
    };
    // The limits are a gap of 8, 125 registers per block and 2000 bits per block.
    for (const auto& c : cases) EXPECT_EQ(planReadBlocks(c.items, 8, 125, 2000), c.blocks);
}

TEST(ClickAddress, MapsTheTableRows) {
    struct Case {
        const char* text;
        ModbusArea area;
        int offset;
        ModbusValueType type;
        bool writable;
    };
    using A = ModbusArea;
    using V = ModbusValueType;
    // Each hundred of X holds 32 points, 01 to 16 and 21 to 36, so X101 is offset 32 and X836 is 8
    // x 32 + 31 = 287. 32-bit types advance by two registers: DD2 is 16384 + 2. XD and YD also
    // step by two, with the U form in between. SC and SD change area and writability with the
    // index, and T5 and TD5 share an offset in different areas.
    const Case cases[] = {
        {"X001", A::DiscreteInput, 0, V::Bool, false},   {"X016", A::DiscreteInput, 15, V::Bool, false},
        {"X021", A::DiscreteInput, 16, V::Bool, false},  {"X036", A::DiscreteInput, 31, V::Bool, false},
        {"X101", A::DiscreteInput, 32, V::Bool, false},  {"X836", A::DiscreteInput, 287, V::Bool, false},
        {"Y001", A::Coil, 8192, V::Bool, true},          {"DS1", A::HoldingRegister, 0, V::Int16, true},
        {"DS4500", A::HoldingRegister, 4499, V::Int16, true}, {"DD1", A::HoldingRegister, 16384, V::Int32, true},
        {"DD2", A::HoldingRegister, 16386, V::Int32, true}, {"DF1", A::HoldingRegister, 28672, V::Float32, true},
        {"ds10", A::HoldingRegister, 9, V::Int16, true},  {"XD0", A::InputRegister, 57344, V::UInt16, false},
        {"XD0U", A::InputRegister, 57345, V::UInt16, false}, {"XD1", A::InputRegister, 57346, V::UInt16, false},
        {"YD8U", A::HoldingRegister, 57873, V::UInt16, true}, {"SC50", A::Coil, 61489, V::Bool, true},
        {"SC52", A::DiscreteInput, 61491, V::Bool, false}, {"SD29", A::HoldingRegister, 61468, V::Int16, true},
        {"SD30", A::InputRegister, 61469, V::Int16, false}, {"CTD5", A::HoldingRegister, 49160, V::Int32, true},
        {"CT5", A::DiscreteInput, 49156, V::Bool, false}, {"TD5", A::HoldingRegister, 45060, V::Int16, true},
        {"T5", A::DiscreteInput, 45060, V::Bool, false},
    };
    for (const auto& c : cases) {
        const auto a = parseClickAddress(c.text);
        ASSERT_TRUE(a.ok) << c.text << ": " << a.error;
        EXPECT_EQ(a.area, c.area) << c.text;
        EXPECT_EQ(a.offset, c.offset) << c.text;
        EXPECT_EQ(a.valueType, c.type) << c.text;
        EXPECT_EQ(a.writable, c.writable) << c.text;
    }
}

TEST(ClickAddress, RefusesWithReadableReasons) {
    struct Case {
        const char* text;
        const char* error;
    };
    // A prefix counts only when something follows it. "DS" alone therefore matches no type, while
    // "CTD" alone falls back to CT with "D" left as its number.
    const Case cases[] = {
        {"", "empty CLICK address"},
        {"X017", "'X017' — X points exist only at *01-*16 and *21-*36 within each hundred (e.g. X001-X016, X021-X036, "
                 "then X101); X17 is not a point"},
        {"X0", "'X0' — X index must be 1-836"},
        {"DS1U", "'DS1U' — '1U' is not a whole number after the DS prefix"},
        {"C2001", "'C2001' — C index must be 1-2000"},
        {"DS", "'DS' does not start with a known CLICK memory type (X, Y, C, T, CT, SC, DS, DD, DH, DF, XD, YD, TD, "
               "CTD, SD, TXT)"},
        {"Z5", "'Z5' does not start with a known CLICK memory type"},
        {"CTD", "'CTD' — 'D' is not a whole number after the CT prefix"},
    };
    for (const auto& c : cases) {
        const auto a = parseClickAddress(c.text);
        EXPECT_FALSE(a.ok) << c.text;
        // Only the start of the message is compared, so an expected text may stop early, as the
        // one for "Z5" does.
        EXPECT_EQ(a.error.rfind(c.error, 0), 0u) << c.text << ": " << a.error;
    }
    // TXT is a recognised type, so it gets its own message and not the one for an unknown prefix.
    EXPECT_NE(parseClickAddress("TXT1").error.find("CLICK type TXT is not addressable through Modbus here"),
              std::string::npos);
}

TEST(ClickAddress, DialectSwitchUsesClickSyntax) {
    const auto a = ModbusDriver::parseAddressForDialect(ModbusDialect::Click, "DF3");
    ASSERT_TRUE(a);
    // DF values take two registers each: 28672 + 2 x 2 = 28676.
    EXPECT_EQ(a->offset, 28676);
    kordo::testsupport::LogCapture log;
    // The same text is valid in one dialect and refused in the other, so there is no fallback from
    // CLICK to plain syntax.
    EXPECT_FALSE(ModbusDriver::parseAddressForDialect(ModbusDialect::Click, "HR5"));
    EXPECT_TRUE(log.contains("[ModbusDriver] Rejected CLICK address 'HR5'"));
    EXPECT_TRUE(ModbusDriver::parseAddressForDialect(ModbusDialect::Modbus, "HR5"));
}

}  // namespace
