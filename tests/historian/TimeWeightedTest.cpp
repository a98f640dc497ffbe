/*
 * Checks time-weighted averages, in which each good number counts for as long as it holds, first
 * on plain rows and then through a SQLite store. The table-driven cases call
 * computeTimeWeightedFromRows with a fixed now, so their results do not depend on the clock. The
 * store-backed cases call computeTimeWeighted, which has to page through the rows, merge the
 * spellings of a tag, respect a scan limit and report failed reads. The last test covers the
 * parsing of mode names and of the limit setting.
 */
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "HistoryTestTime.h"
#include "TestDir.h"
#include "historian/Aggregation.h"
#include "historian/SqliteBackend.h"
#include "historian/TimeWeighted.h"

namespace {

using namespace arvane::historian;
using kordo_test::ScratchDir;

using kordo::historian_test::S;
// A now far past the end of the ranges, for cases that the present must not cut short.
constexpr std::int64_t kLongAfter = 10'000'000;

HistoryRecord at(std::int64_t second, TagValue v, TagQuality q = TagQuality::Good) {
    return HistoryRecord{"[A]t", std::move(v), q, second * S, ""};
}

// One case of the table. from, to, now and hold are plain seconds, whereas record times are scaled
// by S. preceding is the last row before the range, and a hold of 0 means that a value holds
// without limit.
struct TwCase {
    const char* name;
    std::optional<HistoryRecord> preceding;
    std::vector<HistoryRecord> rows;
    std::int64_t from, to, now, hold;
    std::int32_t buckets;
    // expected per emitted bucket: start second, covered, weighted avg (or nullopt), count, good, bad, quality
    struct Expect {
        std::int64_t start;
        double covered;
        std::optional<double> avg;
        std::int64_t count, good, bad;
        TagQuality quality;
        std::optional<double> fraction;
    };
    std::vector<Expect> expected;
};

TEST(TimeWeighted, StepFunctionCases) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // In HoldLimitOpensAGap the value 10 from second -3000 expires after 3600 s, at second 600. It
    // covers 600 s and the 20 covers 1800 s, so the average is (6000 + 36000) / 2400 = 17.5. In
    // BadRowOpensAGap the 10 ends at 1000 and the 20 starts at 2000, giving 42000 / 2600. The
    // preceding row is never counted. count takes good finite numbers only, while good also
    // includes text and NaN. A bucket that begins at now is not emitted, so
    // RangeReachingIntoTheFutureStopsAtNow expects one bucket of two.
    const std::vector<TwCase> table = {
        {"HeldFromBeforeTheRange", at(-600, 10.0), {at(1800, 20.0)}, 0, 3600, kLongAfter, 3600, 1,
         {{0, 3600, 15.0, 1, 1, 0, TagQuality::Good, 1.0}}},
        {"HoldLimitOpensAGap", at(-3000, 10.0), {at(1800, 20.0)}, 0, 3600, kLongAfter, 3600, 1,
         {{0, 2400, 17.5, 1, 1, 0, TagQuality::Good, 2400.0 / 3600}}},
        {"NoHoldLimit", at(-3000, 10.0), {at(1800, 20.0)}, 0, 3600, kLongAfter, 0, 1,
         {{0, 3600, (3600 * 10.0 - 1800 * 10.0 + 1800 * 20.0) / 3600, 1, 1, 0, TagQuality::Good, 1.0}}},
        {"BadRowOpensAGap", std::nullopt, {at(0, 10.0), at(1000, 1.0, TagQuality::Bad), at(2000, 20.0)}, 0, 3600,
         kLongAfter, 3600, 1, {{0, 2600, 42000.0 / 2600, 2, 2, 1, TagQuality::Good, 2600.0 / 3600}}},
        {"GoodTextOpensAGapButCountsAsGood", std::nullopt,
         {at(0, 10.0), at(1000, std::string("off")), at(2000, 20.0)}, 0, 3600, kLongAfter, 3600, 1,
         {{0, 2600, 42000.0 / 2600, 2, 3, 0, TagQuality::Good, 2600.0 / 3600}}},
        {"RangeReachingIntoTheFutureStopsAtNow", std::nullopt, {at(0, 10.0)}, 0, 3600, 1800, 0, 2,
         {{0, 1800, 10.0, 1, 1, 0, TagQuality::Good, 1.0}}},
        {"BadNumbersWithoutCoverage", std::nullopt,
         {at(0, 10.0), at(100, 5.0, TagQuality::Bad), at(1900, 6.0, TagQuality::Bad), at(2500, std::string("x"), TagQuality::Bad)},
         0, 3600, kLongAfter, 3600, 2,
         {{0, 100, 10.0, 1, 1, 1, TagQuality::Good, 100.0 / 1800}, {1800, 0, std::nullopt, 0, 0, 2, TagQuality::Bad, std::nullopt}}},
        {"NotANumberIsNotHeld", std::nullopt, {at(0, nan), at(1800, 4.0)}, 0, 3600, kLongAfter, 0, 1,
         {{0, 1800, 4.0, 1, 2, 0, TagQuality::Good, 0.5}}},
        {"RowsAtTheEndSecondAreIgnored", std::nullopt, {at(0, 1.0), at(3600, 99.0)}, 0, 3600, kLongAfter, 0, 1,
         {{0, 3600, 1.0, 1, 1, 0, TagQuality::Good, 1.0}}},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        const auto got = computeTimeWeightedFromRows(c.rows, c.preceding, c.from, c.to, c.buckets, c.now, c.hold);
        ASSERT_EQ(got.size(), c.expected.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            const auto& e = c.expected[i];
            EXPECT_EQ(got[i].timestamp, e.start * S);
            EXPECT_DOUBLE_EQ(got[i].coveredSeconds, e.covered);
            // This has to be an ASSERT, because the optional is dereferenced below.
            ASSERT_EQ(got[i].timeWeightedAvg.has_value(), e.avg.has_value());
            if (e.avg) {
                EXPECT_NEAR(*got[i].timeWeightedAvg, *e.avg, 1e-9);
                // The integral is in value-hours: an average of 15 over 3600 covered seconds gives
                // 15.
                EXPECT_NEAR(*got[i].integral, *e.avg * e.covered / 3600.0, 1e-9);
            }
            ASSERT_EQ(got[i].coveredFraction.has_value(), e.fraction.has_value());
            if (e.fraction) {
                EXPECT_NEAR(*got[i].coveredFraction, *e.fraction, 1e-12);
            }
            EXPECT_EQ(got[i].count, e.count);
            EXPECT_EQ(got[i].goodCount, e.good);
            EXPECT_EQ(got[i].badCount, e.bad);
            EXPECT_EQ(got[i].quality, e.quality);
            // The plain aggregates stay unset in a time-weighted result.
            EXPECT_FALSE(got[i].min || got[i].max || got[i].avg || got[i].first || got[i].last);
        }
    }
}

// dir must be declared before backend: its path is needed to construct the backend, and the
// reverse order of destruction ends the backend before the folder is deleted.
class TimeWeightedOverSqlite : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(backend.connect()); }
    ScratchDir dir;
    SqliteBackend backend{(dir / "h.db").string()};
};

TEST_F(TimeWeightedOverSqlite, PagesAndSpellingsMergeInTimeOrder) {
    std::vector<HistoryRecord> rows;
    for (int i = 0; i < 10; ++i) rows.push_back({"[a]t", static_cast<double>(i), TagQuality::Good, i * 100 * S, ""});
    rows.push_back({"[A]t", 50.0, TagQuality::Good, 900 * S, ""});  // same second as the last given-spelling row
    backend.store(rows);
    TimeWeightedOptions o;
    // Pages of three split the ten rows of the first spelling, so values must also carry over from
    // one page to the next.
    o.pageSize = 3;
    o.maxHoldSeconds = 0;
    const auto got = computeTimeWeighted(backend, {"[a]t", "[A]t"}, 0, 1000 * S, 1, "", o);
    ASSERT_EQ(got.size(), 1u);
    // 0..8 each held 100 s, then the canonical 50 holds the last 100 s.
    EXPECT_DOUBLE_EQ(*got[0].timeWeightedAvg, (100.0 * (0 + 1 + 2 + 3 + 4 + 5 + 6 + 7 + 8) + 100.0 * 50) / 1000);
    // Both rows at second 900 are counted, although the 9 is replaced at once and adds no time.
    // The average is (3600 + 5000) / 1000 = 8.6.
    EXPECT_EQ(got[0].count, 11);
}

TEST_F(TimeWeightedOverSqlite, TheScanLimitCountsEveryPageOfEverySpelling) {
    std::vector<HistoryRecord> rows;
    for (int i = 0; i < 5; ++i) rows.push_back({"[A]t", 1.0, TagQuality::Good, (1000 + i) * S, ""});
    backend.store(rows);
    TimeWeightedOptions o;
    o.pageSize = 2;
    // Five rows read in pages of two just meet the limit; the sixth row, stored below, exceeds it.
    // A limit applied to each page separately would never trigger.
    o.maxScanRows = 5;
    EXPECT_NO_THROW(computeTimeWeighted(backend, {"[A]t"}, 1000 * S, 2000 * S, 10, "", o));
    backend.store(std::vector<HistoryRecord>{{"[A]t", 1.0, TagQuality::Good, 1500 * S, ""}});
    try {
        computeTimeWeighted(backend, {"[A]t"}, 1000 * S, 2000 * S, 10, "", o);
        FAIL();
    } catch (const HistoryScanLimitError& e) {
        EXPECT_STREQ(e.what(), "time-weighted query would scan more than 5 rows; narrow the range or use fewer buckets");
    }
    // A range that starts in the future reads nothing.
    EXPECT_TRUE(computeTimeWeighted(backend, {"[A]t"}, std::int64_t{4102444800} * S, std::int64_t{4102448400} * S, 1,
                                    "", o)
                    .empty());
}

TEST_F(TimeWeightedOverSqlite, AFailedReadIsAnErrorNotAPartialAnswer) {
    backend.store(std::vector<HistoryRecord>{{"[A]t", 1.0, TagQuality::Good, 1000 * S, ""}});
    {
        SQLite::Database db((dir / "h.db").string(), SQLite::OPEN_READWRITE);
        // Dropping the table over a second connection makes the backend's next read fail while it
        // still counts as connected.
        db.exec("DROP TABLE tag_history");
    }
    EXPECT_THROW(computeTimeWeighted(backend, {"[A]t"}, 1000 * S, 2000 * S, 1, "", TimeWeightedOptions{}),
                 HistoryReadError);
}

TEST(Aggregation, ModeNamesAndTheScanLimitSetting) {
    EXPECT_EQ(parseAggregationMode("Range"), AggregationMode::Range);
    EXPECT_EQ(parseAggregationMode("TIMEWEIGHTEDAVG"), AggregationMode::TimeWeightedAvg);
    EXPECT_EQ(parseAggregationMode("integral"), AggregationMode::Integral);
    for (const char* bad : {"", "time_weighted_avg", " avg", "mean"}) EXPECT_FALSE(parseAggregationMode(bad)) << bad;
    // A value outside the enum falls back to the name of the range mode.
    EXPECT_EQ(aggregationModeName(static_cast<AggregationMode>(9)), "range");
    EXPECT_EQ(aggregationModeName(AggregationMode::TimeWeightedAvg), "timeWeightedAvg");

    EXPECT_EQ(parseMaxScanRows(std::nullopt), 5000000u);
    EXPECT_EQ(parseMaxScanRows(""), 5000000u);
    EXPECT_EQ(parseMaxScanRows("250000"), 250000u);
    // 100000 is the smallest accepted setting. One less, anything but plain digits, or a number
    // too large to hold gives the default of 5000000 instead of an error.
    EXPECT_EQ(parseMaxScanRows("100000"), 100000u);
    for (const char* bad : {"99999", "5e6", "+200000", " 200000", "200000 ", "99999999999999999999999"}) {
        EXPECT_EQ(parseMaxScanRows(bad), 5000000u) << bad;
    }
}

}  // namespace
