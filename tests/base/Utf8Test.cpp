/*
 * Exercises decoding of one UTF-8 sequence at a time and the check of a whole string. The caller
 * owns the position: a valid sequence moves it past the bytes read, while a refused one leaves it
 * where it was. A loop over the text therefore has to look at the valid flag to be sure of getting
 * on.
 */
#include "core/base/Utf8.h"

#include <string>

#include <gtest/gtest.h>

using namespace arvane::core;

namespace {

TEST(DecodeUtf8CodePoint, ValidSequencesAdvanceThePosition) {
    // The cases sit on the edges of the sequence lengths: 0x7F is the last one-byte code point and
    // 0x80 the first of two bytes, 0x7FF and 0x800 meet the same way, and 0xD7FF and 0xE000 stand
    // on either side of the surrogates.
    struct Case {
        // A std::string keeps its length, so the NUL case has one byte to decode; as a C string it
        // would be empty.
        std::string text;
        char32_t cp;
    } cases[] = {
        {std::string(1, '\0'), 0},   {"A", U'A'},           {"\x7F", 0x7F},      {"\xC2\x80", 0x80},
        {"\xC3\xA9", U'é'},          {"\xDF\xBF", 0x7FF},   {"\xE0\xA0\x80", 0x800},
        {"\xE2\x80\x94", U'—'},      {"\xED\x9F\xBF", 0xD7FF}, {"\xEE\x80\x80", 0xE000},
        {"\xF0\x90\x80\x80", 0x10000}, {"\xF4\x8F\xBF\xBF", 0x10FFFF},
    };
    for (const auto& c : cases) {
        std::size_t pos = 0;
        const auto r = decodeUtf8CodePoint(c.text, pos);
        EXPECT_TRUE(r.valid) << c.text;
        EXPECT_EQ(r.codePoint, c.cp);
        EXPECT_EQ(pos, c.text.size());
    }
}

TEST(DecodeUtf8CodePoint, InvalidSequencesLeaveThePositionAlone) {
    const std::string cases[] = {
        "\x80",              // continuation byte as lead
        "\xBF",              //
        "\xF8\x88\x80\x80",  // 5-byte lead
        "\xFF",              //
        "\xC2",              // truncated
        "\xE2\x80",          // truncated
        "\xC2\x41",          // missing continuation
        "\xC0\x80",          // overlong NUL
        "\xC1\xBF",          // overlong
        "\xE0\x9F\xBF",      // overlong 3-byte
        "\xF0\x8F\xBF\xBF",  // overlong 4-byte
        "\xED\xA0\x80",      // surrogate D800
        "\xED\xBF\xBF",      // surrogate DFFF
        "\xF4\x90\x80\x80",  // above U+10FFFF
    };
    for (const auto& text : cases) {
        std::size_t pos = 0;
        EXPECT_FALSE(decodeUtf8CodePoint(text, pos).valid) << testing::PrintToString(text);
        EXPECT_EQ(pos, 0u);
    }
    std::size_t pos = 3;
    EXPECT_FALSE(decodeUtf8CodePoint("abc", pos).valid);  // at the end
}

TEST(DecodeUtf8CodePoint, WalksAMixedTextAndStopsInsideIt) {
    const std::string text = "a\xC3\xA9\xE2\x80\x94\xF0\x9F\x98\x80z";
    std::size_t pos = 0;
    std::u32string out;
    while (pos < text.size()) {
        const auto r = decodeUtf8CodePoint(text.size(), text.data(), pos);
        // The assertion also ends the loop: an invalid result would leave pos unchanged and the
        // loop would spin.
        ASSERT_TRUE(r.valid);
        out += r.codePoint;
    }
    EXPECT_EQ(out, U"aé—😀z");
    EXPECT_TRUE(isValidUtf8(text));
    EXPECT_FALSE(isValidUtf8("ok\xC3"));
    // A length shorter than the buffer cuts the sequence.
    pos = 1;
    // Byte 1 is the lead 0xC3 and its continuation byte is at index 2, just outside the given
    // length of 2.
    EXPECT_FALSE(decodeUtf8CodePoint(2, text.data(), pos).valid);
}

}  // namespace
