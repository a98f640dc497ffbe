/*
 * Feeds hand-written DNP3 application fragments to the response parsers and checks the decoded
 * points, events, indications, control echoes and error texts. The static parser takes
 * range-headed objects, the general parser also takes index-prefixed events, and the echo parser
 * takes one control object. Each fragment starts with application control, function code and two
 * indication bytes, so the first object header sits at offset 4. Points and events come out in
 * wire order, which is why the tests address them by position. Error strings are compared whole
 * and are part of the tested behaviour.
 */
#include "drivers/dnp3/Dnp3Responses.h"

#include <gtest/gtest.h>

#include "drivers/bacnet/HexBytes.h"

namespace arvane::drivers {
namespace {

using kordo::test::hexBytes;
using namespace Dnp3Protocol;

TEST(Dnp3ResponsesTest, DecodesEveryStaticKind) {
    // A header such as 01 02 00 00 01 reads as group 1, variation 2, qualifier 0 (one-byte start
    // and stop), points 0 to 1. The ranges hold 2 + 10 + 1 + 1 + 1 + 1 + 1 + 1 = 18 points, so the
    // packed group fills positions 2 to 11 and the analogs start at 12.
    const auto response = parseStaticResponse(hexBytes(
        "C0 81 00 00"
        " 01 02 00 00 01 81 01"              // BI 0-1 with flags
        " 01 01 00 00 09 05 02"              // BI 0-9 packed
        " 1E 02 00 03 03 01 FF FF"           // AI3 16-bit
        " 1E 01 00 04 04 00 2A 00 00 00"     // AI4 32-bit, offline
        " 14 02 00 01 01 01 FF FF"           // CT1 16-bit
        " 14 01 00 02 02 01 FF FF FF FF"     // CT2 32-bit
        " 28 02 00 00 00 01 FE FF"           // AO0 16-bit
        " 0A 02 00 05 05 80"));              // BO5 on, offline
    ASSERT_TRUE(response.ok) << response.error;
    const auto& p = response.points;
    ASSERT_EQ(p.size(), 18U);
    EXPECT_EQ(p[0].value, core::TagValue(true));
    EXPECT_TRUE(p[0].online);
    // Flag byte 0x01 has the online bit without the state bit 0x80, so this point is online but
    // off.
    EXPECT_EQ(p[1].value, core::TagValue(false));
    EXPECT_EQ(p[1].index, 1U);
    // Packed 0x05 0x02: points 0, 2 and 9 are on.
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(p[2 + i].value, core::TagValue(i == 0 || i == 2 || i == 9)) << i;
        // The packed form carries no flag bytes, so its points are reported as online.
        EXPECT_TRUE(p[2 + i].online);
    }
    EXPECT_EQ(p[12].value, core::TagValue(std::int32_t{-1}));
    EXPECT_EQ(p[12].group, 30);
    EXPECT_EQ(p[13].value, core::TagValue(std::int32_t{42}));
    EXPECT_FALSE(p[13].online);
    // Counters are unsigned: FF FF is 65535 here, while the same bytes in the analog above gave
    // -1. They are held in 64 bits because the 32-bit maximum, 4294967295, does not fit a signed
    // 32-bit value.
    EXPECT_EQ(p[14].value, core::TagValue(std::int64_t{65535}));
    EXPECT_EQ(p[15].value, core::TagValue(std::int64_t{4294967295LL}));
    EXPECT_EQ(p[16].value, core::TagValue(std::int32_t{-2}));
    EXPECT_EQ(p[17].value, core::TagValue(true));
    EXPECT_FALSE(p[17].online);
}

// Floating-point analogs, static and as events, single and double precision.
TEST(Dnp3ResponsesTest, DecodesFloatingPointAnalogs) {
    // Each point is a flag byte followed by a little-endian IEEE 754 number: 00 00 C0 3F is
    // 0x3FC00000, or 1.5. Variations 5 and 6 of group 30 are single and double precision; group 40
    // uses 3 and 4 for the same pair.
    const auto statics = parseStaticResponse(hexBytes(
        "C0 81 00 00"
        " 1E 05 00 00 01 01 00 00 C0 3F 00 00 00 10 C0"      // AI0 1.5, AI1 -2.25 (offline)
        " 1E 06 00 05 05 01 00 00 00 00 00 00 F0 3F"         // AI5 1.0 as a double
        " 28 03 00 02 02 01 00 00 20 41"                     // AO2 10.0
        " 28 04 00 03 03 01 9A 99 99 99 99 99 B9 3F"));      // AO3 0.1
    ASSERT_TRUE(statics.ok) << statics.error;
    ASSERT_EQ(statics.points.size(), 5U);
    EXPECT_EQ(statics.points[0].value, core::TagValue(1.5f));
    EXPECT_TRUE(statics.points[0].online);
    // A cleared online bit does not suppress the value; the point is still decoded and merely
    // marked offline.
    EXPECT_EQ(statics.points[1].value, core::TagValue(-2.25f));
    EXPECT_FALSE(statics.points[1].online);
    EXPECT_EQ(statics.points[2].index, 5U);
    EXPECT_EQ(statics.points[2].value, core::TagValue(1.0));
    EXPECT_EQ(statics.points[3].value, core::TagValue(10.0f));
    EXPECT_EQ(statics.points[3].group, 40);
    EXPECT_EQ(statics.points[4].value, core::TagValue(0.1));

    // Qualifier 0x17 means a one-byte count, then a one-byte index before each object. Variations
    // 5 and 6 end after the value, while 7 and 8 add a six-byte time. Function 0x82, the
    // unsolicited response, is accepted here as well.
    const auto events = parseGeneralResponse(hexBytes(
        "C0 82 00 00"
        " 20 05 17 01 07 01 00 00 C0 3F"                              // AI7 1.5
        " 20 07 17 01 08 01 00 00 10 C0 01 02 03 04 05 06"            // AI8 -2.25 at a time
        " 20 06 17 01 09 01 00 00 00 00 00 00 F0 3F"                  // AI9 1.0
        " 20 08 17 01 0A 01 9A 99 99 99 99 99 B9 3F 01 00 00 00 00 00"));  // AI10 0.1 at 1 ms
    ASSERT_TRUE(events.ok) << events.error;
    ASSERT_EQ(events.events.size(), 4U);
    EXPECT_EQ(events.events[0].value, core::TagValue(1.5f));
    EXPECT_FALSE(events.events[0].hasTimestamp);
    EXPECT_EQ(events.events[1].index, 8U);
    EXPECT_EQ(events.events[1].value, core::TagValue(-2.25f));
    // The time is a 48-bit little-endian number, so the bytes 01 to 06 read back in reverse order.
    EXPECT_EQ(events.events[1].timestampMs, 0x060504030201U);
    EXPECT_EQ(events.events[2].value, core::TagValue(1.0));
    EXPECT_EQ(events.events[3].value, core::TagValue(0.1));
    EXPECT_TRUE(events.events[3].hasTimestamp);
    EXPECT_EQ(events.events[3].timestampMs, 1U);
}

TEST(Dnp3ResponsesTest, SkipsKnownVariationsItDoesNotDecode) {
    // An analog without flag (group 30 var 3) between two decoded ranges,
    // then a 16-bit range header and an all-objects header.
    const auto response = parseStaticResponse(hexBytes(
        "C0 81 00 00"
        " 1E 03 00 00 01 00 00 80 3F 00 00 00 40"
        " 01 02 01 2C 01 2C 01 81"
        " 3C 01 06"));
    // Skipping still needs the object size: two flagless analogs take 2 * 4 = 8 bytes. A wrong
    // size would make the parser read value bytes as the next header and lose point 300 (2C 01 is
    // 0x012C).
    ASSERT_TRUE(response.ok) << response.error;
    ASSERT_EQ(response.points.size(), 1U);
    EXPECT_EQ(response.points[0].index, 300U);
    EXPECT_EQ(response.points[0].value, core::TagValue(true));

    // The default binary event variation (no time) and a 16-bit prefixed event.
    const auto events = parseGeneralResponse(hexBytes(
        "C0 82 00 00"
        " 02 01 17 02 03 81 04 01"
        " 20 01 28 01 00 2C 01 01 07 00 00 00"));
    ASSERT_TRUE(events.ok) << events.error;
    // The two binary events are stepped over as index plus flag, two bytes each. Qualifier 0x28
    // then widens count and index to two bytes, which yields index 300.
    ASSERT_EQ(events.events.size(), 1U);
    EXPECT_EQ(events.events[0].index, 300U);
    EXPECT_EQ(events.events[0].value, core::TagValue(std::int32_t{7}));

    // Analog output command events: status and value after the index, as
    // their analog output event siblings.
    const auto commands = parseGeneralResponse(hexBytes(
        "C0 81 00 00"
        " 2B 01 17 01 02 00 05 00 00 00"
        " 2B 03 17 01 02 00 05 00 00 00 01 02 03 04 05 06"
        " 20 01 17 01 09 01 08 00 00 00"));
    ASSERT_TRUE(commands.ok) << commands.error;
    // Only the group 32 event is reported. The group 43 objects before it are passed over by size:
    // index, status and a four-byte value make 6 bytes, and variation 3 adds a six-byte time for
    // 12.
    ASSERT_EQ(commands.events.size(), 1U);
    EXPECT_EQ(commands.events[0].index, 9U);
    EXPECT_EQ(commands.events[0].value, core::TagValue(std::int32_t{8}));

    // 0x63 is 99. An unknown variation has no known size, so the next header cannot be located and
    // parsing stops with an error instead of skipping.
    EXPECT_EQ(parseStaticResponse(hexBytes("C0 81 00 00 1E 63 00 00 00 01")).error,
              "unrecognized static object group 30 variation 99");
    EXPECT_EQ(parseGeneralResponse(hexBytes("C0 81 00 00 02 63 17 01 00 01")).error,
              "unrecognized event object group 2 variation 99");
    // The range names two points of 5 bytes each, but only the first is present.
    EXPECT_EQ(parseStaticResponse(hexBytes("C0 81 00 00 1E 05 00 00 01 01 00 00 80 3F")).error,
              "truncated static object data for group 30");
}

TEST(Dnp3ResponsesTest, DecodesEventsWithAndWithoutTime) {
    const auto response = parseGeneralResponse(hexBytes(
        "C0 81 00 00"
        " 20 01 17 01 05 01 2A 00 00 00"                          // AI5 = 42, no time
        " 02 02 17 01 03 81 01 00 00 00 00 00"                    // BI3 on at 1 ms
        " 20 03 17 01 06 01 FF FF FF FF 10 27 00 00 00 00"));     // AI6 = -1 at 10000 ms
    ASSERT_TRUE(response.ok) << response.error;
    const auto& e = response.events;
    ASSERT_EQ(e.size(), 3U);
    EXPECT_EQ(e[0].group, 32);
    EXPECT_EQ(e[0].index, 5U);
    EXPECT_TRUE(e[0].online && e[0].decoded);
    EXPECT_EQ(e[0].value, core::TagValue(std::int32_t{42}));
    EXPECT_FALSE(e[0].hasTimestamp);
    // Without a time in the object the timestamp stays 0; hasTimestamp tells that apart from a
    // real time of 0 ms.
    EXPECT_EQ(e[0].timestampMs, 0U);
    EXPECT_EQ(e[1].value, core::TagValue(true));
    EXPECT_TRUE(e[1].hasTimestamp);
    EXPECT_EQ(e[1].timestampMs, 1U);
    EXPECT_EQ(e[2].value, core::TagValue(std::int32_t{-1}));
    EXPECT_EQ(e[2].timestampMs, 10000U);

    // The count says two events of 6 bytes each, and the second breaks off after its index and
    // flag. One complete event does not save the response.
    EXPECT_EQ(parseGeneralResponse(hexBytes("C0 81 00 00 20 01 17 02 05 01 2A 00 00 00 06 01")).error,
              "truncated event object data for group 32");
    // The static parser takes no index-prefixed objects, so an event that the general parser
    // accepts is an error here.
    EXPECT_EQ(parseStaticResponse(hexBytes("C0 81 00 00 20 01 17 01 05 01 2A 00 00 00")).error,
              "object header in a static response used an unexpected qualifier for this driver");
}

TEST(Dnp3ResponsesTest, RefusesMalformedResponses) {
    // Both parsers must give the same text for every row. The rows go from fragment prefix to
    // object header to object data; in the last one the range 0 to 1 needs two flag bytes and
    // finds one.
    const struct {
        const char* fragment;
        const char* error;
    } cases[] = {
        {"C0 81 00", "response too short for application control + function + IIN"},
        {"C0 01 00 00", "not a Response/Unsolicited-Response APDU (function code 1)"},
        {"C0 81 00 00 01 02 00 05 04", "malformed object header at offset 4: range stop index precedes start index"},
        {"C0 81 00 00 01 02 07 01", "malformed object header at offset 4: unsupported object-header qualifier 7"},
        {"C0 81 00 00 01 02 01 00 00 01", "malformed object header at offset 4: truncated range object header"},
        {"C0 81 00 00 01", "malformed object header at offset 4: truncated object header"},
        {"C0 81 00 00 01 02 00 00 01 81", "truncated static object data for group 1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseStaticResponse(hexBytes(c.fragment)).error, c.error) << c.fragment;
        EXPECT_EQ(parseGeneralResponse(hexBytes(c.fragment)).error, c.error) << c.fragment;
    }
    // A response without objects is valid and simply yields nothing, whether solicited (0x81) or
    // unsolicited (0x82).
    for (const char* bare : {"C0 81 00 00", "F0 82 00 00"}) {
        EXPECT_TRUE(parseStaticResponse(hexBytes(bare)).ok);
        const auto general = parseGeneralResponse(hexBytes(bare));
        EXPECT_TRUE(general.ok);
        EXPECT_TRUE(general.events.empty() && general.points.empty());
    }
}

TEST(Dnp3ResponsesTest, InternalIndications) {
    // In the first byte 0x82, bit 7 is the restart flag and bit 1 the class 1 flag.
    const auto restart = decodeIin(0x82, 0x00);
    EXPECT_TRUE(restart.deviceRestart && restart.class1Events);
    EXPECT_EQ(iinFlagNames(restart), "DEVICE_RESTART,CLASS_1_EVENTS");
    EXPECT_TRUE(iinHasCondition(restart));
    EXPECT_FALSE(iinHasCondition(decodeIin(0x2F, 0xC0)));  // class flags, local control, broadcast, reserved bits
    EXPECT_EQ(iinFlagNames(decodeIin(0x00, 0x00)), "none");
    // 0xFF and 0x3F set the 14 defined flags. The names follow a fixed order, not bit order:
    // broadcast is bit 0 of the first byte yet comes last.
    const auto all = decodeIin(0xFF, 0x3F);
    EXPECT_EQ(iinFlagNames(all),
              "DEVICE_RESTART,DEVICE_TROUBLE,NEED_TIME,LOCAL_CONTROL,EVENT_BUFFER_OVERFLOW,CONFIG_CORRUPT,"
              "PARAMETER_ERROR,OBJECT_UNKNOWN,FUNCTION_NOT_SUPPORTED,ALREADY_EXECUTING,CLASS_1_EVENTS,"
              "CLASS_2_EVENTS,CLASS_3_EVENTS,BROADCAST");
    EXPECT_TRUE(iinHasCondition(decodeIin(0x00, 0x08)));
    EXPECT_EQ(parseStaticResponse(hexBytes("C0 81 80 08")).iin.eventBufferOverflow, true);
}

TEST(Dnp3ResponsesTest, ControlEchoes) {
    // After index 7 come 11 bytes: control code 3, count 1, two four-byte times and the status.
    // The status is also returned on its own, so a caller can test it without knowing which object
    // was echoed.
    const auto crob = parseControlEcho(hexBytes("C3 81 00 00 0C 01 17 01 07 03 01 00 00 00 00 00 00 00 00 00"));
    ASSERT_TRUE(crob.ok) << crob.error;
    EXPECT_EQ(crob.index, 7);
    EXPECT_EQ(crob.status, 0);
    ASSERT_TRUE(crob.crob);
    EXPECT_EQ(*crob.crob, makeLatchCrob(true));

    // The analog block is a four-byte little-endian value, here -2, and then the status byte. A
    // non-zero status is still a successful parse, so ok does not mean that the device accepted
    // the command.
    const auto analog = parseControlEcho(hexBytes("C0 81 00 00 29 01 17 01 04 FE FF FF FF 02"));
    ASSERT_TRUE(analog.ok) << analog.error;
    ASSERT_TRUE(analog.analogOutput);
    EXPECT_EQ(analog.analogOutput->value, -2);
    EXPECT_EQ(analog.status, 2);
    // Any group 12 variation is read with the block layout.
    EXPECT_TRUE(parseControlEcho(hexBytes("C3 81 00 00 0C 02 17 01 07 03 01 00 00 00 00 00 00 00 00 00")).ok);

    // Unlike the response parsers, the echo parser refuses function 0x82 (130). It also insists on
    // a count of exactly one, and on the full 11 or 5 bytes after the index.
    const struct {
        const char* fragment;
        const char* error;
    } cases[] = {
        {"C0 81 00", "response too short for application control + function + IIN"},
        {"C0 82 00 00 0C 01 17 01 07", "not a Response APDU (function code 130)"},
        {"C0 01 00 00", "not a Response APDU (function code 1)"},
        {"C0 81 00 00 0C", "malformed object header: truncated object header"},
        {"C0 81 00 00 0C 01 17 02 07", "expected a single index-prefixed control echo object"},
        {"C0 81 00 00 0C 01 17 01", "truncated control echo (missing index)"},
        {"C0 81 00 00 0C 01 17 01 07 03 01 00", "truncated CROB echo"},
        {"C0 81 00 00 29 01 17 01 07 03 01", "truncated Analog Output Block echo"},
        {"C0 81 00 00 1E 01 17 01 07 03 01", "unexpected control echo object group 30"},
    };
    for (const auto& c : cases) EXPECT_EQ(parseControlEcho(hexBytes(c.fragment)).error, c.error) << c.fragment;

    EXPECT_EQ(controlStatusName(0), "success");
    EXPECT_EQ(controlStatusName(2), "no-select");
    EXPECT_EQ(controlStatusName(4), "not-supported");
    EXPECT_EQ(controlStatusName(9), "not-authorized");
    // Codes without a name are shown by number instead of being rejected.
    EXPECT_EQ(controlStatusName(10), "code-10");
    EXPECT_EQ(controlStatusName(42), "code-42");
}

}  // namespace
}  // namespace arvane::drivers
