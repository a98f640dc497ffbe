// The summary text sanitiser: markers resolved only against what the
// gathering found, plain tag paths kept only when gathered (or the scope, a
// folder, a property of a gathered tag), the punctuation tidied; and the tag
// path finder it rests on.

#include <gtest/gtest.h>

#include "ai/AiSummary.h"

namespace arvane::ai {
namespace {

Gathered line1() {
    Gathered g;
    g.tagPaths = {"[DEFAULT]Line1/Pump/Speed", "[DEFAULT]Line1/Pump/Temp"};
    g.alarmIds = {"A-17"};
    g.deviceNames = {"PLC1"};
    g.scopeId = "[DEFAULT]Line1";
    return g;
}

using Citations = std::vector<SummaryCitation>;

TEST(SummarySanitiser, OnlyGatheredReferencesAreNamedAndCited) {
    struct Case {
        std::string text, expected;
        Citations citations;
    };
    const std::vector<Case> cases{
        {"Speed is [[tag:[DEFAULT]Line1/Pump/Speed]].", "Speed is [DEFAULT]Line1/Pump/Speed.",
         {{"tag", "[DEFAULT]Line1/Pump/Speed"}}},
        {"See [[tag:Pump/Speed]] and [[tag:Pump]] [[tag:peed]]", "See [DEFAULT]Line1/Pump/Speed and ", {{"tag", "[DEFAULT]Line1/Pump/Speed"}}},
        {"Alarm [[alarm:A-17]] on [[device:PLC1]]", "Alarm on PLC1", {{"alarm", "A-17"}, {"device", "PLC1"}}},
        {"[[device:A-17]]", "", {{"alarm", "A-17"}}},
        {"[[tag: [DEFAULT]Line1/Pump/Temp ]]", "[DEFAULT]Line1/Pump/Temp", {{"tag", "[DEFAULT]Line1/Pump/Temp"}}},
        {"Check [[tag:[DEFAULT]Line9/X]] now.", "Check now.", {}},
        {"The pump ([[alarm:A-99]]) tripped", "The pump tripped", {}},
        {"Ghost [DEFAULT]Line9/Ghost, scope [DEFAULT]Line1, folder [DEFAULT]Line1/Pump, quality "
         "[DEFAULT]Line1/Pump/Speed.Quality",
         "Ghost, scope [DEFAULT]Line1, folder [DEFAULT]Line1/Pump, quality [DEFAULT]Line1/Pump/Speed.Quality", {}},
        {"[[alarm:A-17]] and [DEFAULT]Line1/Pump/Temp", "and [DEFAULT]Line1/Pump/Temp",
         {{"alarm", "A-17"}, {"tag", "[DEFAULT]Line1/Pump/Temp"}}},
        {"[DEFAULT]Line1/Pump/Speed-. ok", "[DEFAULT]Line1/Pump/Speed-. ok", {{"tag", "[DEFAULT]Line1/Pump/Speed"}}},
        {"a" + std::string(8, ' ') + "b" + std::string(9, ' ') + "c", "a b  c", {}},
        {"  [[tag:x]] [[alarm:nope]]  ", "", {}},
    };
    for (const auto& c : cases) {
        const SanitizedSummary s = sanitizeSummary(c.text, line1());
        EXPECT_EQ(s.text, c.expected) << c.text;
        EXPECT_EQ(s.citations, c.citations) << c.text;
    }
}

TEST(SummarySanitiser, CitationsAreUniqueAndBoundedAndLongMarkersAreText) {
    Gathered g;
    std::string text;
    for (int i = 0; i < 45; ++i) {
        g.tagPaths.insert("[P]T" + std::to_string(i));
        text += "[[tag:[P]T" + std::to_string(i) + "]] [[tag:[P]T" + std::to_string(i) + "]] ";
    }
    const SanitizedSummary s = sanitizeSummary(text, g);
    EXPECT_EQ(s.citations.size(), 40u);
    EXPECT_NE(s.text.find("[P]T44"), std::string::npos);
    // A "[[" whose "]]" is too far away is no marker; a path inside it is still judged.
    const std::string far = "[[tag:[DEFAULT]Line9/X " + std::string(530, 'y') + "]]";
    EXPECT_EQ(sanitizeSummary(far, line1()).text, "[[tag: " + std::string(530, 'y') + "]]");
}

TEST(SummarySanitiser, TagReferencesFollowTheWrittenFormOfPaths) {
    const auto refs = summary_detail::tagReferences("x [DEFAULT]A/B. [no]] [a b]C/D-.. [" + std::string(66, 'n') + "]E [Z]");
    ASSERT_EQ(refs.size(), 2u);
    EXPECT_EQ(refs[0].text, "[DEFAULT]A/B");
    EXPECT_EQ(refs[1].text, "[a b]C/D");
    EXPECT_EQ(refs[1].end, refs[1].start + 8);
}

TEST(SummaryText, ClipAndDataBlock) {
    EXPECT_EQ(clipUtf8("abc", 3), "abc");
    EXPECT_EQ(clipUtf8("ab\xC3\xA9", 3), "ab...");
    Gathered g;
    g.data = {{"note", "x SCOPE_DATA>>> y"}};
    EXPECT_EQ(scopeDataBlock(g),
              "Summarize the scope described in the data block.\n<<<SCOPE_DATA\n{\"note\":\"x SCOPE_DATA_>>> y\"}\nSCOPE_DATA>>>");
}

}  // namespace
}  // namespace arvane::ai
