/*
 * Checks how the logix driver decides what to read and how it judges what comes back. The planner
 * cases hand planStructReads a list of member paths and a size lookup, then look at which members
 * share a read and at what depth. The batch helper and statistics cases use small hand-made
 * results, so the expected figures can be worked out on paper. The last two tests fix the rules
 * for values, names and type words. No device is involved, since sizes come from a map.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "drivers/logix/AbReadPlanning.h"
#include "drivers/logix/AbReadStats.h"
#include "drivers/logix/AbTypes.h"

namespace arvane::drivers {
namespace {

using Path = std::vector<std::string>;

// Structure sizes by the path that names them ("" is the base tag).
StructSizeFn sizes(const std::vector<AggregationMember>& members, std::map<std::string, std::uint32_t> known,
                   int* calls = nullptr) {
    // members and known are copied into the lambda, so temporaries may be passed in; calls stays a
    // pointer and must outlive the returned function. An unlisted path gives nullopt, an unknown
    // size.
    return [members, known, calls](std::size_t index, std::size_t depth) -> std::optional<std::uint32_t> {
        if (calls) ++*calls;
        std::string key;
        // Depth 2 of {"B", "X"} gives the key "B.X", depth 0 gives "". Nothing checks the bound,
        // so a planner asking deeper than a member's own path would index past its end.
        for (std::size_t d = 0; d < depth; ++d) key += (d ? "." : "") + members[index].path[d];
        const auto it = known.find(key);
        return it == known.end() ? std::nullopt : std::optional<std::uint32_t>(it->second);
    };
}

TEST(AbPlanningTest, StructuresAreReadWholeOnlyWhenCheaper) {
    // A (4 bytes) and B.X (4 bytes), B 40 bytes, the base 400: two separate reads.
    std::vector<AggregationMember> two{{{"A"}, 4}, {{"B", "X"}, 4}};
    // Separate reads cost 2 x (96 + 4) = 200. Reading B whole would cost 136 in place of 100, and
    // the base 496, so neither pays off.
    auto plan = planStructReads(two, sizes(two, {{"", 400}, {"B", 40}}), 96, 512);
    ASSERT_EQ(plan.size(), 2u);
    EXPECT_EQ(plan[0].memberIndices, std::vector<std::size_t>{0});
    EXPECT_FALSE(plan[0].aggregate);
    EXPECT_EQ(plan[1].depth, 2u);

    // Twenty members under one 400-byte base: one read of the base.
    std::vector<AggregationMember> many;
    for (int i = 0; i < 20; ++i) many.push_back({{"M" + std::to_string(i)}, 4});
    // Here 20 x (96 + 4) = 2000 stands against 96 + 400 = 496.
    plan = planStructReads(many, sizes(many, {{"", 400}}), 96, 512);
    ASSERT_EQ(plan.size(), 1u);
    EXPECT_TRUE(plan[0].aggregate);
    EXPECT_EQ(plan[0].depth, 0u);
    EXPECT_EQ(plan[0].memberIndices.size(), 20u);

    // Too large to read whole however many members are asked for.
    plan = planStructReads(many, sizes(many, {{"", 600}}), 96, 512);
    // 600 is over the limit of 512, and the limit outranks the saving: 696 would still beat 2000.
    EXPECT_EQ(plan.size(), 20u);

    // A tie reads the structure whole: 2 x (96 + 4) against 96 + 104.
    std::vector<AggregationMember> tie{{{"A"}, 4}, {{"B"}, 4}};
    plan = planStructReads(tie, sizes(tie, {{"", 104}}), 96, 512);
    ASSERT_EQ(plan.size(), 1u);
    EXPECT_TRUE(plan[0].aggregate);
}

TEST(AbPlanningTest, EdgeCasesOfThePlanner) {
    int calls = 0;
    std::vector<AggregationMember> empty{{{}, 4}, {{}, 4}};
    // A member without a path names nothing to read, so it yields no group and its size is not
    // looked up.
    EXPECT_TRUE(planStructReads(empty, sizes(empty, {}, &calls), 96, 512).empty());
    EXPECT_EQ(calls, 0);

    // The same member three times: one read, charged once; groups in name order.
    std::vector<AggregationMember> same{{{"b"}, 4}, {{"a"}, 4}, {{"b"}, 4}, {{"b"}, 4}};
    const auto plan = planStructReads(same, sizes(same, {}), 96, 512);
    ASSERT_EQ(plan.size(), 2u);
    EXPECT_EQ(plan[0].memberIndices, std::vector<std::size_t>{1});
    EXPECT_EQ(plan[1].memberIndices, (std::vector<std::size_t>{0, 2, 3}));
}

TEST(AbPlanningTest, AStringMemberBesideItsOwnLengthIsPlannedWithoutReadingPastItsPath) {
    // Name (a STRING) and Name.LEN under one base: every position exactly once.
    std::vector<AggregationMember> mixed{{{"Name"}, 88}, {{"Name", "LEN"}, 4}, {{"Speed"}, 4}};
    auto plan = planStructReads(mixed, sizes(mixed, {}), 96, 512);
    std::vector<int> seen(3, 0);
    for (const auto& g : plan)
        for (const auto i : g.memberIndices) ++seen[i];
    EXPECT_EQ(seen, (std::vector<int>{1, 1, 1}));
    // With the STRING's size known the two of it may share one read of it.
    plan = planStructReads(mixed, sizes(mixed, {{"Name", 88}}), 96, 512);
    // One read of Name costs 96 + 88 = 184, against 184 + 100 = 284 for Name and Name.LEN apart.
    std::vector<std::size_t> namePlan;
    for (const auto& g : plan)
        if (g.aggregate) namePlan = g.memberIndices;
    EXPECT_EQ(namePlan, (std::vector<std::size_t>{0, 1}));
}

TEST(AbPlanningTest, BatchHelpers) {
    const std::vector<std::string> addresses{"A", "B", "A"};
    const auto groups = groupIdenticalAddresses({0, 1, 2}, addresses);
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0], (std::vector<std::size_t>{0, 2}));

    const std::vector<ReadOutcome> outcomes{{true, 96, true}, {true, 96, true}, {true, 0, false}, {false, 4, true}};
    // Slot 0 got 96 where 100 were required and fails; slot 1 has the same 96 with a requirement
    // of 0 and passes. Slot 2 passes despite 0 against 100 because its last flag is false, slot 3
    // fails on its first flag, and 9 lies past both lists and counts as failed.
    const auto failed = failedAddressMask({0, 1, 2, 3, 9}, outcomes, {100, 0, 100, 0});
    EXPECT_EQ(failed, (std::vector<bool>{true, false, false, true, true}));

    EXPECT_EQ(commonPathPrefix({{"a", "b", "c"}, {"a", "b", "d"}}), 2u);
    EXPECT_EQ(commonPathPrefix({{"a"}, {"b"}}), 0u);
    EXPECT_EQ(commonPathPrefix({}), 0u);
    EXPECT_FALSE(withinAggregationBudget(200, 10, 16, 512));
    EXPECT_TRUE(withinAggregationBudget(16, 0, 16, 512));
}

TEST(AbPlanningTest, StatisticsSmoothAndKeepALatencyWindow) {
    AbReadStatistics stats;
    EXPECT_EQ(stats.snapshot().requestLatencySamples, 0);
    BatchStats b;
    b.elapsedMs = 100;
    b.reads = 0;
    b.addresses = 5;
    stats.record(b);
    EXPECT_EQ(stats.snapshot().avgCycleDurationMs, 100.0);
    // With no reads the ratio is reported as 0 instead of 5 divided by 0.
    EXPECT_EQ(stats.snapshot().tagsPerRequestLastCycle, 0.0);
    b.elapsedMs = 200;
    stats.record(b);
    // The first batch sets the average outright; later ones move it by a fifth of the difference:
    // 100 + 0.2 x (200 - 100) = 120.
    EXPECT_DOUBLE_EQ(stats.snapshot().avgCycleDurationMs, 120.0);

    AbReadStatistics fast;
    BatchStats zero;
    zero.reads = 10;
    zero.elapsedMs = 0;
    fast.record(zero);
    // A batch of 0 ms is counted as 1 ms, so 10 reads give 10000 per second and not infinity.
    EXPECT_DOUBLE_EQ(fast.snapshot().cipRequestsPerSec, 10000.0);

    AbReadStatistics window;
    BatchStats samples;
    for (int i = 1; i <= 20; ++i) samples.durationsMs.push_back(i);
    window.record(samples);
    // The percentile is the sample at zero-based position 0.95 x 20 = 19, which holds 20.
    EXPECT_EQ(window.snapshot().p95RequestMs, 20);
    EXPECT_EQ(window.snapshot().lastRequestMs, 20);
    samples.durationsMs.assign(1024, 1);
    window.record(samples);
    samples.durationsMs.assign(1, 500);
    window.record(samples);
    const auto d = window.snapshot();
    // 20 + 1024 + 1 samples were recorded, but the window stops at 1024 and still contains the
    // newest.
    EXPECT_EQ(d.requestLatencySamples, 1024);
    EXPECT_EQ(d.maxRequestMs, 500);
    const auto json = pollDiagnosticsJson(d);
    for (const char* key : {"lastCycleDurationMs", "cipRequestsPerSec", "aggregateReadsLastCycle", "dedupedSlotsLastCycle",
                            "p95RequestMs", "slowestLastCycle"})
        EXPECT_TRUE(json.contains(key)) << key;
}

TEST(AbTypesTest, ValuesFitOnlyWhatTheElementHoldsExactly) {
    struct Case {
        std::uint16_t type;
        core::TagValue value;
        bool fits;
    };
    // Whole-number types take a double only if it has no fraction and lies in range; float types
    // refuse NaN, infinity and overflow. 1.8e19 passes because it is below 2^64, about 1.845e19.
    const std::vector<Case> cases = {
        {0x00C4, 3.0, true},          {0x00C4, 3.5, false},
        {0x00C4, std::int64_t{2147483648}, false},
        {0x00C4, 2147483648.0f, false},
        {0x00C2, -128, true},         {0x00C2, 127.0, true},
        {0x00C2, -129, false},        {0x00C2, 128.0, false},
        {0x00C8, std::int64_t{4294967295}, true},
        {0x00C8, -1, false},          {0x00C8, 3.0e9, true},
        {0x00CA, 1.5, true},          {0x00CA, 3.4028234663852886e38, true},
        {0x00CA, 1e39, false},        {0x00CA, std::nan(""), false},
        {0x00CB, std::numeric_limits<double>::infinity(), false},
        {0x00C1, 0.0, true},          {0x00C1, 2.5, true},
        {0x00C1, std::nan(""), false}, {0x00C1, std::string("x"), false},
        {0x00C9, -1, false},          {0x00C9, 1.8e19, true},
        {0x8100, std::string("x"), true},
    };
    for (const auto& c : cases) EXPECT_EQ(valueFitsType(c.type, c.value), c.fits) << std::hex << c.type << " " << c.value.index();
    // Conversion cuts toward zero. A negative input is refused for the unsigned type even where
    // cutting -0.5 would give 0.
    EXPECT_EQ(toInt64(3.9), 3);
    EXPECT_FALSE(toUint64(-0.5).has_value());
}

TEST(AbTypesTest, NamesPathsAndTypeWords) {
    for (const char* ok : {"Program:Main.Tag[3]", "Tag.5", "@udt/12", "Local:1:I.Data", "Tag_1.Member[2]"})
        EXPECT_TRUE(isCipTagName(ok)) << ok;
    for (const char* bad : {"Tag[1,2]", "Tag 1", "Tag-1", "", "T\xC3\xA4g"}) EXPECT_FALSE(isCipTagName(bad)) << bad;
    for (const char* ok : {"10.0.0.5", "plc.local:44818", "1,0", "ControlLogix", "[::1]:44818", ""})
        EXPECT_TRUE(isSafeAttributeValue(ok)) << ok;
    for (const char* bad : {"10.0.0.5&name=Other", "1,0&plc=x", "a=b", "x y", "plc\n"})
        EXPECT_FALSE(isSafeAttributeValue(bad)) << bad;

    EXPECT_EQ(splitScope("Program:Main.Motor.Speed"), (std::pair<std::string, std::string>{"Program:Main", "Motor.Speed"}));
    EXPECT_EQ(splitScope("Program:Main"), (std::pair<std::string, std::string>{"Program:Main", ""}));
    EXPECT_EQ(splitScope("Programs:X").first, "");
    const auto segments = splitSegments("Arr[3].Val");
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_TRUE(segments[0].subscripted);
    EXPECT_EQ(segments[0].name, "Arr");
    // A closing bracket without an opening one is no subscript and stays in the name; the empty
    // part of "a..b" is kept as a segment too.
    EXPECT_EQ(splitSegments("Tag]")[0].name, "Tag]");
    EXPECT_EQ(splitSegments("a..b").size(), 3u);

    EXPECT_EQ(classifyListingName("Task:T1"), 2);
    EXPECT_EQ(classifyListingName("__Hidden"), 2);
    EXPECT_EQ(classifyListingName("Program:P"), 1);
    // Without the colon "Program" is an ordinary name.
    EXPECT_EQ(classifyListingName("Program"), 0);

    EXPECT_TRUE(isStructType(0x8FCE));
    EXPECT_TRUE(isBuiltinStringType(0x8FCE));
    EXPECT_FALSE(isStructType(0x9100));
    EXPECT_EQ(elementTypeName(0x20C4), "Unknown");
    // The number is the low twelve bits of the type word: 0x105 = 261.
    EXPECT_EQ(elementTypeName(0x8105), "UDT: 261");
    EXPECT_EQ(elementByteSize(0x00DA), 88u);
    EXPECT_EQ(elementByteSize(0x8100), 32u);
    // LEN fills bytes 0 to 3 and DATA 82 bytes from offset 4, 86 in all within a size of 88.
    UdtTemplate s{0, 88, 0, {{"LEN", 0x00C4, 0, 0}, {"DATA", 0x20C2, 82, 4}}, "S"};
    EXPECT_TRUE(isStringShaped(s));
    // Only the type word of DATA changes; names, count and offsets alone do not make a string.
    s.members[1].typeWord = 0x00C2;
    EXPECT_FALSE(isStringShaped(s));
}

}  // namespace
}  // namespace arvane::drivers
