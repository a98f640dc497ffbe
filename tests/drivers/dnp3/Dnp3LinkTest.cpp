/*
 * Exercises DNP3 link-layer framing in both directions: the CRC, the frame builder, the header
 * check and the whole-frame parser. Golden byte strings pin the wire layout, and built frames are
 * then fed back through the header check and the parser. The damage tests mostly alter a good
 * frame in one place and compare the exact error text, so rewording a message breaks them. A frame
 * is a ten-byte header block followed by user data in blocks of up to 16 bytes, each block closed
 * by a two-byte CRC.
 */
#include "drivers/dnp3/Dnp3Link.h"

#include <string>

#include <gtest/gtest.h>

#include "drivers/bacnet/HexBytes.h"

namespace arvane::drivers {
namespace {

using kordo::test::hexBytes;
using namespace Dnp3Protocol;

constexpr Dnp3LinkControl kResetLink{true, true, false, false, kDnp3LinkResetLinkStates};
constexpr Dnp3LinkControl kUserData{true, true, false, false, kDnp3LinkUnconfirmedUserData};

Dnp3Bytes bytesOf(std::size_t n) {
    Dnp3Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return out;
}

TEST(Dnp3LinkTest, CrcMatchesTheCatalogue) {
    const std::string check = "123456789";
    EXPECT_EQ(crc16(reinterpret_cast<const std::uint8_t*>(check.data()), check.size()), 0xEA82);
    // With no input the result is the inverted zero start value, and the null pointer must not be
    // read.
    EXPECT_EQ(crc16(nullptr, 0), 0xFFFF);
}

TEST(Dnp3LinkTest, BuildsGoldenFrames) {
    EXPECT_EQ(buildLinkFrame(kResetLink, 1, 1024, {}), hexBytes("05 64 05 C0 01 00 00 04 E9 21"));
    EXPECT_EQ(buildLinkFrame(kUserData, 1, 1024, hexBytes("C0 C0 01 3C 01 06")),
              hexBytes("05 64 0B C4 01 00 00 04 F4 5C C0 C0 01 3C 01 06 FF 50"));
    EXPECT_EQ(encodeLinkControl(kUserData), 0xC4);
    // 0xB3 is 1011 0011: DIR set, PRM clear, FCB and FCV set, function 3 in the low four bits.
    const auto decoded = decodeLinkControl(0xB3);
    EXPECT_TRUE(decoded.dir);
    EXPECT_FALSE(decoded.prm);
    EXPECT_TRUE(decoded.fcb);
    EXPECT_TRUE(decoded.fcv);
    EXPECT_EQ(decoded.function, 3);
}

TEST(Dnp3LinkTest, FrameSizesFollowTheBlocksAndRoundTrip) {
    const struct {
        std::size_t userData;
        // The size is 10 + n + 2 for each started block of 16, so 17 bytes need two blocks: 10 +
        // 17 + 4 = 31.
        std::size_t frame;
    } cases[] = {{0, 10}, {1, 13}, {16, 28}, {17, 31}, {250, 292}};
    for (const auto& c : cases) {
        const auto data = bytesOf(c.userData);
        const auto frame = buildLinkFrame(kUserData, 10, 1, data);
        ASSERT_EQ(frame.size(), c.frame) << c.userData;
        EXPECT_EQ(frame[2], c.userData + 5);
        EXPECT_EQ(checkLinkHeader(frame.data()), c.frame - 10);
        const auto parsed = parseLinkFrame(frame);
        ASSERT_TRUE(parsed.ok) << parsed.error;
        EXPECT_EQ(parsed.userData, data);
        EXPECT_EQ(parsed.destination, 10);
        EXPECT_EQ(parsed.source, 1);
        EXPECT_EQ(parsed.control.function, 4);
    }
    // LENGTH counts five header bytes plus the data, so 251 would need 256, which does not fit its
    // single byte; the builder answers with an empty frame.
    EXPECT_TRUE(buildLinkFrame(kUserData, 10, 1, bytesOf(251)).empty());
}

TEST(Dnp3LinkTest, RefusesDamagedFrames) {
    const auto good = buildLinkFrame(kUserData, 10, 1, bytesOf(20));  // blocks at 10 and 28
    const auto errorOf = [](const Dnp3Bytes& frame) { return parseLinkFrame(frame).error; };

    auto longer = good;
    longer.push_back(0);
    EXPECT_EQ(errorOf(longer), "link-frame size mismatch (header declares 24 additional bytes, buffer has 25)");
    auto shorter = good;
    shorter.pop_back();
    EXPECT_EQ(errorOf(shorter), "link-frame size mismatch (header declares 24 additional bytes, buffer has 23)");
    auto first = good;
    first[12] ^= 0x01;
    EXPECT_EQ(errorOf(first), "data block CRC mismatch at offset 10");
    auto second = good;
    second[29] ^= 0x01;
    EXPECT_EQ(errorOf(second), "data block CRC mismatch at offset 28");
    EXPECT_EQ(errorOf(hexBytes("05 64 05")), "frame shorter than the header block");

    auto swapped = hexBytes("05 64 05 C0 01 00 00 04 21 E9");
    EXPECT_FALSE(checkLinkHeader(swapped.data()));
    EXPECT_EQ(errorOf(swapped), "invalid link-frame header");
    auto badStart = hexBytes("05 65 05 C0 01 00 00 04 E9 21");
    EXPECT_FALSE(checkLinkHeader(badStart.data()));

    // LENGTH 4 with a correct CRC is still refused.
    Dnp3Bytes tooShort{0x05, 0x64, 0x04, 0xC0, 0x01, 0x00, 0x00, 0x04};
    // The CRC is computed over the altered header, low byte sent first, so that LENGTH alone can
    // cause the refusal.
    const auto crc = crc16(tooShort.data(), 8);
    tooShort.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    tooShort.push_back(static_cast<std::uint8_t>(crc >> 8));
    EXPECT_FALSE(checkLinkHeader(tooShort.data()));
}

TEST(Dnp3LinkTest, ParsesAnyDirectionAndSource) {
    const auto frame = buildLinkFrame({false, false, true, true, 0}, 1024, 77, {});
    const auto parsed = parseLinkFrame(frame);
    ASSERT_TRUE(parsed.ok);
    EXPECT_FALSE(parsed.control.prm);
    EXPECT_TRUE(parsed.control.fcb);
    EXPECT_EQ(parsed.source, 77);
    EXPECT_TRUE(parsed.userData.empty());
}

}  // namespace
}  // namespace arvane::drivers
