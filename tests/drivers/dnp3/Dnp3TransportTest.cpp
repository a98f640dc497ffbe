/*
 * Covers the DNP3 transport layer and the application requests it carries. Fragments are cut into
 * segments with a one-byte header and joined again, with the FIR, FIN and sequence checks
 * exercised in between. The request builders and the application control byte are compared with
 * golden bytes.
 */
#include "drivers/dnp3/Dnp3Transport.h"

#include <gtest/gtest.h>

#include "drivers/bacnet/HexBytes.h"
#include "drivers/dnp3/Dnp3Requests.h"

namespace arvane::drivers {
namespace {

using kordo::test::hexBytes;
using namespace Dnp3Protocol;

Dnp3Bytes payload(std::size_t n) {
    return Dnp3Bytes(n, 0xAB);
}

TEST(Dnp3TransportTest, SegmentsAtTheFrameLimit) {
    // 249 data bytes plus the header fill the 250 bytes a link frame can carry. 0xC0 is FIR (0x40)
    // and FIN (0x80) together with sequence 0.
    auto one = segmentFragment(payload(249));
    ASSERT_EQ(one.size(), 1U);
    EXPECT_EQ(one[0].size(), 250U);
    EXPECT_EQ(one[0][0], 0xC0);

    auto two = segmentFragment(payload(250));
    ASSERT_EQ(two.size(), 2U);
    EXPECT_EQ(two[0].size(), 250U);
    EXPECT_EQ(two[0][0], 0x40);
    EXPECT_EQ(two[1], hexBytes("81 AB"));

    // An empty fragment still produces one segment, consisting of the header alone.
    EXPECT_EQ(segmentFragment({}), std::vector<Dnp3Bytes>{hexBytes("C0")});

    const auto many = segmentFragment(payload(249 * 65 + 1));
    ASSERT_EQ(many.size(), 66U);
    // The sequence has six bits, so after 0 to 63 the segment at position 64 starts again at 0.
    EXPECT_EQ(decodeTransportHeader(many[64][0]).sequence, 0);
    const auto joined = reassembleSegments(many);
    ASSERT_TRUE(joined.ok) << joined.error;
    EXPECT_EQ(joined.fragment, payload(249 * 65 + 1));
}

TEST(Dnp3TransportTest, ReassemblyChecksFirFinAndSequence) {
    // The first segment may carry any sequence, here 5; only the later ones are checked against
    // it.
    const auto ok = reassembleSegments({hexBytes("C5")});
    EXPECT_TRUE(ok.ok);
    EXPECT_TRUE(ok.fragment.empty());
    EXPECT_TRUE(reassembleSegments({hexBytes("7F 01"), hexBytes("80 02")}).ok);  // 63 then 0

    const struct {
        std::vector<Dnp3Bytes> segments;
        const char* error;
    } cases[] = {
        {{}, "no transport segments to reassemble"},
        {{{}}, "empty transport segment (missing header byte)"},
        {{hexBytes("80 01")}, "first transport segment is missing FIR"},
        {{hexBytes("40 01")}, "last transport segment is missing FIN"},
        {{hexBytes("45 01"), hexBytes("85 02")}, "transport sequence out of order or duplicate (expected 6, got 5)"},
        {{hexBytes("45 01"), hexBytes("C9 02")}, "unexpected FIR bit on a non-first transport segment (sequence 9)"},
        {{hexBytes("C5 01"), hexBytes("86 02")}, "unexpected FIN bit on a non-last transport segment (sequence 5)"},
    };
    for (const auto& c : cases) EXPECT_EQ(reassembleSegments(c.segments).error, c.error);
}

TEST(Dnp3TransportTest, RequestsMatchTheirGoldenBytes) {
    EXPECT_EQ(buildClass0Read(17), hexBytes("C1 01 3C 01 06"));
    EXPECT_EQ(buildEventClassRead(2, false, false, false), hexBytes("C2 01"));
    EXPECT_EQ(buildEventClassRead(2, true, true, true), hexBytes("C2 01 3C 02 06 3C 03 06 3C 04 06"));
    EXPECT_EQ(buildEventClassRead(2, false, true, false), hexBytes("C2 01 3C 03 06"));
    EXPECT_EQ(buildConfirm(9), hexBytes("C9 00"));
    EXPECT_EQ(buildConfirm(9, true), hexBytes("D9 00"));
    EXPECT_EQ(buildCrobRequest(3, kDnp3DirectOperate, 7, makeLatchCrob(true)),
              hexBytes("C3 05 0C 01 17 01 07 03 01 00 00 00 00 00 00 00 00 00"));
    // Byte 7 is the control code, the first byte after the index; 0x04 is latch off.
    EXPECT_EQ(buildCrobRequest(0, kDnp3Select, 5, makeLatchCrob(false))[7], 0x04);
    EXPECT_EQ(buildAnalogOutputRequest(0, kDnp3Select, 4, {-2, 0}), hexBytes("C0 03 29 01 17 01 04 FE FF FF FF 00"));
    // This writes 0 to group 80 index 7, the restart indication.
    EXPECT_EQ(buildClearRestart(4), hexBytes("C4 02 50 01 00 07 07 00"));

    const auto control = decodeAppControl(0xF5);
    EXPECT_TRUE(control.fir && control.fin && control.con && control.uns);
    EXPECT_EQ(control.sequence, 5);
    // Sequence 0x1F is cut to four bits: 0x80 (FIR) + 0x20 (CON) + 0x0F = 0xAF.
    EXPECT_EQ(encodeAppControl({true, false, true, false, 0x1F}), 0xAF);
}

}  // namespace
}  // namespace arvane::drivers
