/*
 * These tests fix the byte-level and naming rules behind proposal text: UTF-8 validation, cutting
 * and cleaning, display of tag values, and the JSON form of a proposal. The helpers are called
 * directly with literal inputs and no store is involved. The member counts are exact, so adding or
 * removing a JSON member means updating them.
 */
#include <gtest/gtest.h>

#include <string>

#include "ai/proposals/ChangeProposal.h"
#include "ai/proposals/ProposalText.h"

namespace arvane::ai::proposals {
namespace {

// Takes ints because braced values above 0x7F would be a narrowing error where char is signed; the
// cast keeps the bit pattern.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

TEST(ProposalUtf8, AcceptsExactlyWellFormedSequences) {
    struct Case {
        std::string text;
        bool valid;
    };
    // Many rows sit on either side of a limit, such as F4 8F BF BF, the last valid code point, and
    // F4 90 80 80 just past it. The rest cover bytes that can't start a sequence, a stray
    // continuation byte, and sequences cut short or broken by ASCII. The NUL row uses the count
    // constructor, since a plain literal would end at the NUL and be empty.
    const Case cases[] = {
        {"", true},
        {std::string(1, '\0'), true},
        {bytes({0xC0, 0x80}), false},              // overlong NUL
        {bytes({0xE0, 0x80, 0x80}), false},        // overlong
        {bytes({0xC2, 0x80}), true},               // U+0080
        {bytes({0xE0, 0xA0, 0x80}), true},         // U+0800
        {bytes({0xF0, 0x90, 0x80, 0x80}), true},   // U+10000
        {bytes({0xED, 0xA0, 0x80}), false},        // U+D800
        {bytes({0xED, 0xBF, 0xBF}), false},        // U+DFFF
        {bytes({0xEF, 0xBF, 0xBF}), true},         // U+FFFF
        {bytes({0xF4, 0x8F, 0xBF, 0xBF}), true},   // U+10FFFF
        {bytes({0xF4, 0x90, 0x80, 0x80}), false},  // above U+10FFFF
        {bytes({0xF5, 0x80, 0x80, 0x80}), false},
        {bytes({0xF8, 0x80, 0x80, 0x80, 0x80}), false},
        {bytes({0x80}), false},
        {bytes({0xC3}), false},
        {bytes({0xC3, 0x41}), false},
        {"abc" + bytes({0xE2}), false},
        {bytes({0xEF, 0xBB, 0xBF}) + "x", true},
    };
    for (const auto& c : cases) EXPECT_EQ(isValidUtf8(c.text), c.valid) << ::testing::PrintToString(c.text);
}

TEST(ProposalText, CutsAndCleansWithoutSplittingCharacters) {
    // The limit counts bytes, and é takes two. A cut at 2 would fall inside it, so only "h"
    // remains, while 3 fits it whole.
    const std::string hello = "h\xC3\xA9llo";
    EXPECT_EQ(truncateUtf8(hello, 2), "h");
    EXPECT_EQ(truncateUtf8(hello, 3), "h\xC3\xA9");
    EXPECT_EQ(truncateUtf8("abc", 3), "abc");
    EXPECT_EQ(truncateUtf8("\xE2\x82\xAC", 2), "");
    // Tab, newline and DEL each become one space. The literal is split after \x7F because the
    // following d is a hex digit and would join the escape.
    EXPECT_EQ(sanitizeAuditText("a\tb\nc\x7F" "d\xC3\xA9", 64), "a b c d\xC3\xA9");
    EXPECT_EQ(sanitizeAuditText("line\nfeed", 4), "line");
}

TEST(ProposalText, DisplaysValuesLikeAStream) {
    // Floating values keep six significant digits, as a default stream does, so 1234567 is rounded
    // to 1.23457e+06. The same rounding hides the float error in 0.1F below.
    EXPECT_EQ(valueDisplayText(core::TagValue(1234567.0)), "1.23457e+06");
    EXPECT_EQ(valueDisplayText(core::TagValue(0.5)), "0.5");
    EXPECT_EQ(valueDisplayText(core::TagValue(0.1F)), "0.1");
    EXPECT_EQ(valueDisplayText(core::TagValue(true)), "true");
    // Too large for 32 bits, and printed in full because integers aren't rounded.
    EXPECT_EQ(valueDisplayText(core::TagValue(std::int64_t{3000000000})), "3000000000");
    EXPECT_EQ(dataTypeName(core::TagValue(std::int32_t{5})), "int");
    EXPECT_EQ(dataTypeName(core::TagValue(std::string("x"))), "string");
}

TEST(ChangeProposalJson, TagWriteAndResourceChangeCarryTheirMembers) {
    ChangeProposal fresh;
    const auto tag = proposalToJson(fresh);
    EXPECT_EQ(tag.size(), 21U);
    EXPECT_FALSE(tag.contains("diff"));
    EXPECT_EQ(tag["state"], "pending");
    EXPECT_EQ(tag["kind"], "tagWrite");
    EXPECT_TRUE(tag["newValue"].is_null());
    EXPECT_EQ(tag["result"], nlohmann::json::object());
    EXPECT_TRUE(tag["promptTokens"].is_number_unsigned());
    EXPECT_TRUE(tag["transcriptId"].is_number_integer());

    ChangeProposal change;
    change.kind = ProposalKind::ResourceChange;
    auto resource = proposalToJson(change);
    // Three members more than a tag write has, so the kind decides the shape of the object.
    EXPECT_EQ(resource.size(), 24U);
    EXPECT_EQ(resource["newFile"], true);
    // newFile is derived from baseHash: an empty hash means there was no earlier file, and setting
    // one turns it false.
    change.baseHash = "abc";
    EXPECT_EQ(proposalToJson(change)["newFile"], false);
}

TEST(ChangeProposalJson, NamesParseExactly) {
    // Naming accepts values outside the enum and falls back to a default, whereas parsing below is
    // strict: wrong case, a leading space or empty text gives no value.
    EXPECT_EQ(proposalStateName(static_cast<ProposalState>(7)), "pending");
    EXPECT_EQ(proposalStateName(static_cast<ProposalState>(-1)), "pending");
    EXPECT_EQ(proposalKindName(static_cast<ProposalKind>(5)), "tagWrite");
    EXPECT_FALSE(parseProposalState("Pending"));
    EXPECT_FALSE(parseProposalState(" pending"));
    EXPECT_FALSE(parseProposalState(""));
    EXPECT_FALSE(parseProposalKind("TagWrite"));
    EXPECT_EQ(parseProposalState("failed"), ProposalState::Failed);
    EXPECT_EQ(parseProposalKind("resourceChange"), ProposalKind::ResourceChange);
}

}  // namespace
}  // namespace arvane::ai::proposals
