// The time grammar, the time text and value forms of tool results, and the
// word matcher that finds the tag a loosely written name means.

#include <cmath>

#include <gtest/gtest.h>

#include "ai/tools/ReadToolSupport.h"
#include "ai/tools/TimeSpec.h"
#include "ai/tools/WordMatch.h"

namespace arvane::ai::tools {
namespace {

using Clock = std::chrono::system_clock;
using namespace std::chrono_literals;

// The explicit cast is needed because the clock's tick differs between platforms, and a coarser
// tick would not convert from milliseconds implicitly.
Clock::time_point at(std::int64_t seconds, std::int64_t millis = 0) {
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(seconds) +
                                                                         std::chrono::milliseconds(millis)));
}

TEST(TimeSpec, AcceptsExactlyTheThreeForms) {
    // The odd 250 ms show that offsets keep the fraction of now, while absolute times ignore now
    // altogether.
    const auto now = at(1'710'072'000, 250);  // 2024-03-10T12:00:00.250Z
    struct Case {
        const char* text;
        std::optional<Clock::time_point> expected;
    };
    // Rows with a time must parse to it and rows with nullopt must be refused. Offsets take up to
    // six digits, and fractions up to nine, cut to milliseconds. Second 60 rolls into the next
    // minute. The day is checked only against 31, so 30 February 2023 becomes 2 March.
    const Case cases[] = {
        {"now", now},
        {"-15m", now - 900s},
        {"-2h", now - 7200s},
        {"-7d", now - 604800s},
        {"-0s", now},
        {"-123456s", now - 123456s},
        {"2024-03-10T12:00:00Z", at(1'710'072'000)},
        {"2024-03-10T12:00:00.5Z", at(1'710'072'000, 500)},
        {"2024-03-10T12:00:00.123456789Z", at(1'710'072'000, 123)},
        {"2024-03-10T12:00:60Z", at(1'710'072'060)},
        {"2023-02-30T00:00:00Z", at(1'677'715'200)},  // 2023-03-02
        {"Now", std::nullopt},
        {" now", std::nullopt},
        {"-1234567s", std::nullopt},
        {"15m", std::nullopt},
        {"+15m", std::nullopt},
        {"-15M", std::nullopt},
        {"-1.5h", std::nullopt},
        {"-15 m", std::nullopt},
        {"2024-03-10T12:00:00.1234567890Z", std::nullopt},
        {"2024-03-10T12:00:00+00:00", std::nullopt},
        {"2024-03-10 12:00:00Z", std::nullopt},
        {"2024-03-10T12:00:00z", std::nullopt},
        {"2024-03-10T12:00Z", std::nullopt},
        {"2024-13-10T12:00:00Z", std::nullopt},
        {"2024-00-10T12:00:00Z", std::nullopt},
        {"2024-03-32T12:00:00Z", std::nullopt},
        {"2024-03-10T24:00:00Z", std::nullopt},
        {"2024-03-10T12:60:00Z", std::nullopt},
        {"2024-03-10T12:00:61Z", std::nullopt},
    };
    // Prints the input text on failure, since the loop would otherwise not tell which row broke.
    for (const auto& c : cases) EXPECT_EQ(parseTimeSpec(c.text, now), c.expected) << c.text;
    // Far offsets are refused rather than wrapped around.
    EXPECT_FALSE(parseTimeSpec("-999999d", at(-9'000'000'000LL + 1)));
}

TEST(TimeSpec, EveryIsoTimeTextParsesBackToTheSameMillisecond) {
    EXPECT_EQ(isoTimeTextNs(0), "1970-01-01T00:00:00.000Z");
    // Digits below the millisecond are cut, not rounded: 1,042,999,999 ns gives .042 and not .043.
    EXPECT_EQ(isoTimeTextNs(1'042'999'999), "1970-01-01T00:00:01.042Z");
    // Covers the epoch, both ends of the millisecond field and the last millisecond before the
    // year 2100.
    for (const std::int64_t ms : {0LL, 1LL, 999LL, 1'710'072'000'123LL, 4'102'444'799'999LL}) {
        const auto t = at(ms / 1000, ms % 1000);
        // The reference time does not matter for an absolute text, so the real clock does no harm
        // here.
        EXPECT_EQ(parseTimeSpec(isoTimeText(t), Clock::now()), t) << ms;
    }
}

TEST(ToolValues, QualitiesAndTypeNames) {
    EXPECT_EQ(tools::qualityName(core::TagQuality::Stale), "Stale");
    // A number outside the named qualities must yield a fallback name, since a stored or cast
    // value can hold one.
    EXPECT_EQ(tools::qualityName(static_cast<core::TagQuality>(9)), "Unknown");
    EXPECT_EQ(valueTypeName(core::TagValue(std::int64_t{1})), "Long");
    EXPECT_EQ(valueTypeName(core::TagValue(1.0)), "Double");
}

TEST(WordMatch, SplitsWordsAtCaseAndDigitChanges) {
    using W = std::vector<std::string>;
    // In a run of capitals the last one starts the next word if a small letter follows, so
    // "EQTank" gives "eq" and "tank". All words come out in lower case.
    EXPECT_EQ(splitWords("[DEFAULT]Riverbend/EQTank/TransferPump"), (W{"default", "riverbend", "eq", "tank", "transfer", "pump"}));
    EXPECT_EQ(splitWords("PLCMode"), (W{"plc", "mode"}));
    EXPECT_EQ(splitWords("Tank12Level"), (W{"tank", "12", "level"}));
    // Only ASCII letters and digits form words. The two bytes of the accented letter act as a
    // separator and are dropped.
    EXPECT_EQ(splitWords("T\xC3\xA4nk"), (W{"t", "nk"}));
    EXPECT_EQ(compactText("Tank_1 Level"), "tank1level");
    // A word may be shortened to its beginning, but to no fewer than three letters: "tra" and
    // "pum" match where "tr" and "pu" do not.
    EXPECT_TRUE(wordMatches("tra", "transfer"));
    EXPECT_FALSE(wordMatches("tr", "transfer"));
    EXPECT_FALSE(wordMatches("pu", "pump"));
    EXPECT_TRUE(wordMatches("pum", "pump"));
}

TEST(WordMatch, RanksByLeafHitsThenKindThenLengthThenPath) {
    // Holds one path twice with different kinds, and two leaves that differ only in letter and
    // case, so that each tie-break decides at least one query.
    const std::vector<TagTreeEntry> tree{
        {"[DEFAULT]Riverbend/EQTank/TransferPump", "tag", "Boolean", ""},
        {"[DEFAULT]Tank1", "tag", "Float", ""},
        {"[DEFAULT]Area/Pump", "tag", "Float", ""},
        {"[DEFAULT]Pump", "tag", "Float", ""},
        {"[DEFAULT]Skid", "folder", "", ""},
        {"[DEFAULT]Skid", "udtInstance", "", "Motor"},
        {"[DEFAULT]a", "tag", "Float", ""},
        {"[DEFAULT]B", "tag", "Float", ""},
    };
    // The kind is added to the path because the two Skid entries could not be told apart
    // otherwise.
    const auto paths = [](const std::vector<TagTreeEntry>& found) {
        std::vector<std::string> out;
        for (const auto& e : found) out.push_back(e.path + "|" + e.kind);
        return out;
    };
    using P = std::vector<std::string>;
    // The query words may be spread over the path: "eq" is found in a folder, the other two in the
    // leaf.
    EXPECT_EQ(paths(matchByWords("EQ transfer pump", tree, 25)), (P{"[DEFAULT]Riverbend/EQTank/TransferPump|tag"}));
    // No single word of the path begins with this text. It is found only when the path is read
    // without its separators.
    EXPECT_EQ(paths(matchByWords("riverbendeq", tree, 25)), (P{"[DEFAULT]Riverbend/EQTank/TransferPump|tag"}));
    for (const char* q : {"tank 1", "Tank1", "TANK_1"})
        EXPECT_EQ(paths(matchByWords(q, tree, 25)), (P{"[DEFAULT]Tank1|tag"})) << q;
    // Both leaves are hit, so the shorter path comes first. The limit of 2 then cuts off
    // TransferPump.
    EXPECT_EQ(paths(matchByWords("pump", tree, 2)), (P{"[DEFAULT]Pump|tag", "[DEFAULT]Area/Pump|tag"}));
    EXPECT_EQ(paths(matchByWords("skid", tree, 25)), (P{"[DEFAULT]Skid|udtInstance", "[DEFAULT]Skid|folder"}));
    // Every path contains "default" outside its leaf, so the leaf does not decide. Tags come
    // before the other kinds, then the two shortest paths tie and plain byte order puts "B" before
    // "a".
    EXPECT_EQ(paths(matchByWords("default", tree, 25)).front(), "[DEFAULT]B|tag");
    // A single character, or a query without any letter or digit, finds nothing instead of
    // matching nearly everything.
    for (const char* q : {"p", "1", "-", "[ ]"}) EXPECT_TRUE(matchByWords(q, tree, 25).empty()) << q;
    EXPECT_TRUE(matchByWords("pump", {}, 25).empty());
    EXPECT_TRUE(matchByWords("pump", tree, 0).empty());
}

}  // namespace
}  // namespace arvane::ai::tools
