// One table of cases every history backend must pass. A new backend adds its
// factory to the INSTANTIATE list at the bottom.
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "BackendFactories.h"
#include "HistoryTestTime.h"
#include "historian/MariaDbBackend.h"
#include "historian/PostgreSqlBackend.h"
#include "historian/SqliteBackend.h"
#include "support/ServerDatabases.h"

namespace {

namespace fs = std::filesystem;
using namespace arvane::historian;
using kordo_test::BackendFactory;

using kordo::historian_test::S;
const std::string kTag = "[DEFAULT]Line/Speed";

// `extraNs` is added to the second, also for negative ones: second -1 with 500000000 is half a
// second before 1970.
HistoryRecord row(std::int64_t second, TagValue value, TagQuality quality = TagQuality::Good,
                  std::int64_t extraNs = 0) {
    return HistoryRecord{kTag, std::move(value), quality, second * S + extraNs, "plant"};
}

std::vector<std::int64_t> seconds(const std::vector<HistoryRecord>& rows) {
    std::vector<std::int64_t> out;
    for (const auto& r : rows) out.push_back(secondOf(r.timestamp));
    return out;
}

// The result of numericValue is not looked at, so use this only on rows that hold numbers; the
// cases here pass it doubles.
std::vector<double> numbers(const std::vector<HistoryRecord>& rows) {
    std::vector<double> out;
    for (const auto& r : rows) {
        double v = 0;
        numericValue(r.value, v);
        out.push_back(v);
    }
    return out;
}

// EveryCase stores `rows` in one call into an empty backend and then runs `check` on it. An ASSERT
// inside `check` leaves only that lambda, so the cases after it still run.
struct Case {
    const char* name;
    std::vector<HistoryRecord> rows;
    std::function<void(IHistorianBackend&)> check;
};

// Built on the first call and kept for the whole run, so the references handed out stay valid.
const std::vector<Case>& cases() {
    static const std::vector<Case> table = {
        {"RangeBoundsAreInclusiveWholeSeconds",
         {row(100, 1.0, TagQuality::Good, 900000000), row(101, 2.0), row(102, 3.0), row(103, 4.0)},
         [](IHistorianBackend& b) {
             // 100.9 s is kept as 100 s, so a window of 100.5..100.6 finds it.
             const auto sub = b.queryRange(kTag, 100 * S + 500000000, 100 * S + 600000000, "");
             ASSERT_EQ(sub.size(), 1u);
             EXPECT_EQ(sub[0].timestamp, 100 * S);
             EXPECT_EQ(seconds(b.queryRange(kTag, 101 * S, 103 * S, "")), (std::vector<std::int64_t>{101, 102, 103}));
             // A range whose end lies before its start is empty, not an error and not swapped.
             EXPECT_TRUE(b.queryRange(kTag, 103 * S, 101 * S, "").empty());
             EXPECT_TRUE(b.queryRange("[DEFAULT]Other", 0, 200 * S, "").empty());
         }},
        {"SameSecondRowsKeepInsertionOrder",
         {row(50, 10.0), row(50, 9.0), row(50, 11.0)},
         [](IHistorianBackend& b) {
             // 10, 9, 11 is sorted neither up nor down, so a backend that breaks ties by value
             // instead of by insertion fails here.
             EXPECT_EQ(numbers(b.queryRange(kTag, 0, 60 * S, "")), (std::vector<double>{10, 9, 11}));
             // Three rows share the newest second, and the one inserted last counts as the latest.
             const auto latest = b.queryLatest(kTag, "");
             ASSERT_TRUE(latest);
             EXPECT_EQ(std::get<double>(latest->value), 11.0);
         }},
        {"RawLimitKeepsTheOldestRows",
         {row(1, 1.0), row(2, 2.0), row(3, 3.0), row(4, 4.0), row(5, 5.0)},
         [](IHistorianBackend& b) {
             EXPECT_EQ(seconds(b.queryRange(kTag, 0, 10 * S, "", 2)), (std::vector<std::int64_t>{1, 2}));
             // A limit of 0 means no rows; it does not mean unlimited.
             EXPECT_TRUE(b.queryRange(kTag, 0, 10 * S, "", 0).empty());
         }},
        {"PrecedingIsStrictlyBeforeTheSecond",
         {row(10, 1.0), row(12, 2.0), row(12, 3.0)},
         [](IHistorianBackend& b) {
             // 10.7 s is cut to second 10. The row there is not before that second, and nothing
             // older exists.
             EXPECT_FALSE(b.queryPreceding(kTag, 10 * S + 700000000, ""));
             const auto p = b.queryPreceding(kTag, 13 * S, "");
             ASSERT_TRUE(p);
             // Both rows at second 12 qualify, and the later inserted one wins the tie.
             EXPECT_EQ(std::get<double>(p->value), 3.0);
             // Asking at second 12 rules out both rows of that second and leaves the one at 10.
             EXPECT_EQ(std::get<double>(b.queryPreceding(kTag, 12 * S, "")->value), 1.0);
         }},
        {"TimesBefore1970",
         {row(-86400 * 365, 1.0), row(-1, 2.0, TagQuality::Good, 500000000), row(0, 3.0)},
         [](IHistorianBackend& b) {
             // -0.5 s lies in second -1.
             EXPECT_EQ(seconds(b.queryRange(kTag, -86400 * 400 * S, S, "")),
                       (std::vector<std::int64_t>{-86400 * 365, -1, 0}));
             // Seconds must be rounded down, not toward zero: -0.5 s cut toward zero would land in
             // second 0 and be missed by this range.
             EXPECT_EQ(seconds(b.queryRange(kTag, -S, -S, "")), (std::vector<std::int64_t>{-1}));
             EXPECT_EQ(std::get<double>(b.queryPreceding(kTag, 0, "")->value), 2.0);
             // 10 s in 10 buckets gives a width of 1 s. The row at -1 has offset 9 from the start
             // and the row at 0 has offset 10, an extra bucket at the end of the range; the row a
             // year earlier is outside.
             const auto buckets = b.queryAggregated(kTag, -10 * S, 0, 10, "");
             ASSERT_EQ(buckets.size(), 2u);
             EXPECT_EQ(buckets[0].timestamp, -S);
             EXPECT_EQ(buckets[1].timestamp, 0);
         }},
        {"EveryValueTypeRoundTrips",
         {row(1, true), row(2, std::int32_t{-42}), row(3, std::int64_t{9007199254740993}), row(4, 0.1f),
          row(5, 0.30000000000000004), row(6, std::string("a:b")), row(7, std::string("d:1")),
          row(8, std::numeric_limits<double>::quiet_NaN()), row(9, -0.0), row(10, 1e300)},
         [](IHistorianBackend& b) {
             const auto rows = b.queryRange(kTag, 0, 20 * S, "");
             ASSERT_EQ(rows.size(), 10u);
             EXPECT_EQ(rows[0].value, TagValue{true});
             EXPECT_EQ(rows[1].value, TagValue{std::int32_t{-42}});
             // This is 2^53 + 1, which a double cannot hold. A backend that passes integers
             // through a floating-point column returns a number one lower.
             EXPECT_EQ(rows[2].value, TagValue{std::int64_t{9007199254740993}});
             // The comparison covers the held type as well as the number, so a float that comes
             // back as a double fails.
             EXPECT_EQ(rows[3].value, TagValue{0.1f});
             // Needs all 17 significant digits; written with fewer it reads back as 0.3.
             EXPECT_EQ(rows[4].value, TagValue{0.30000000000000004});
             EXPECT_EQ(rows[5].value, TagValue{std::string("a:b")});
             // Text with a colon must return as the same text, even where it looks like a short
             // prefix followed by a number.
             EXPECT_EQ(rows[6].value, TagValue{std::string("d:1")});
             // Not-a-number is unequal to itself, so it is tested by kind and not by comparison.
             EXPECT_TRUE(std::isnan(std::get<double>(rows[7].value)));
             // -0.0 equals 0.0, so only the sign bit shows whether the sign survived.
             EXPECT_TRUE(std::signbit(std::get<double>(rows[8].value)));
             EXPECT_EQ(rows[9].value, TagValue{1e300});
         }},
        {"QualityIsKept",
         {row(1, 1.0, TagQuality::Bad), row(2, 1.0, TagQuality::Uncertain), row(3, 1.0, TagQuality::Stale)},
         [](IHistorianBackend& b) {
             const auto rows = b.queryRange(kTag, 0, 5 * S, "");
             ASSERT_EQ(rows.size(), 3u);
             EXPECT_EQ(rows[0].quality, TagQuality::Bad);
             EXPECT_EQ(rows[1].quality, TagQuality::Uncertain);
             EXPECT_EQ(rows[2].quality, TagQuality::Stale);
         }},
        {"BucketsAlignToTheRangeStart",
         {row(1000, 1.0), row(1009, 3.0), row(1010, 5.0), row(1095, 7.0), row(1100, 9.0)},
         [](IHistorianBackend& b) {
             // 10 buckets over exactly 100 s have width 10; a row at `to` makes an eleventh.
             const auto buckets = b.queryAggregated(kTag, 1000 * S, 1100 * S, 10, "");
             // Offsets 0 and 9 fall in bucket 0, 10 in bucket 1, 95 in bucket 9 and 100 in bucket
             // 10. Buckets without rows are left out, so four of eleven come back.
             ASSERT_EQ(buckets.size(), 4u);
             EXPECT_EQ(buckets[0].timestamp, 1000 * S);
             EXPECT_EQ(buckets[0].count, 2);
             EXPECT_DOUBLE_EQ(*buckets[0].avg, 2.0);
             EXPECT_EQ(buckets[1].timestamp, 1010 * S);
             EXPECT_EQ(buckets[2].timestamp, 1090 * S);
             EXPECT_EQ(buckets[3].timestamp, 1100 * S);
             // Zero or negative bucket counts mean one bucket.
             const auto one = b.queryAggregated(kTag, 1000 * S, 1100 * S, 0, "");
             ASSERT_EQ(one.size(), 2u);  // width 100: the row at `to` still gets its own bucket
             // One bucket of width 100 takes offsets 0, 9, 10 and 95.
             EXPECT_EQ(one[0].count, 4);
             EXPECT_TRUE(b.queryAggregated(kTag, 1100 * S, 1000 * S, 10, "").empty());
         }},
        {"BucketStatisticsUseGoodNumbersOnly",
         {row(0, 4.0), row(1, std::int32_t{2}), row(2, true), row(3, 100.0, TagQuality::Bad),
          row(4, std::string("text")), row(5, std::numeric_limits<double>::infinity()),
          row(6, std::numeric_limits<double>::quiet_NaN()), row(7, std::int64_t{-3})},
         [](IHistorianBackend& b) {
             // The width is 9 s, so all eight rows share the bucket and only their quality and
             // type decide what is counted.
             const auto buckets = b.queryAggregated(kTag, 0, 9 * S, 1, "");
             ASSERT_EQ(buckets.size(), 1u);
             const auto& k = buckets[0];
             // `count` is the number of rows behind the statistics: 4.0, 2, true and -3. Text,
             // infinity and not-a-number are left out although their quality is Good.
             EXPECT_EQ(k.count, 4);
             // `goodCount` goes by quality alone: eight rows less the Bad one, with the text and
             // the non-finite values included.
             EXPECT_EQ(k.goodCount, 7);
             EXPECT_EQ(k.badCount, 1);
             EXPECT_DOUBLE_EQ(*k.min, -3.0);
             // Neither the Bad 100 nor the infinity may become the maximum.
             EXPECT_DOUBLE_EQ(*k.max, 4.0);
             // True counts as 1, so the average is (4 + 2 + 1 - 3) / 4 = 1.
             EXPECT_DOUBLE_EQ(*k.avg, 1.0);
             EXPECT_DOUBLE_EQ(*k.first, 4.0);
             EXPECT_DOUBLE_EQ(*k.last, -3.0);
             // One Bad row does not spoil a bucket that has usable numbers.
             EXPECT_EQ(k.quality, TagQuality::Good);
             // A backend's own aggregation leaves the time-weighted fields unset.
             EXPECT_FALSE(k.timeWeightedAvg);
             EXPECT_EQ(k.coveredSeconds, 0.0);
         }},
        {"FirstAndLastWithinOneSecondFollowInsertionOrder",
         {row(20, 10.0), row(20, 9.0), row(20, 100.0), row(20, 1.5)},
         [](IHistorianBackend& b) {
             const auto buckets = b.queryAggregated(kTag, 0, 100 * S, 1, "");
             ASSERT_EQ(buckets.size(), 1u);
             // All four rows share one second, so the time cannot order them. 10 is neither the
             // smallest nor the largest value, so a first taken from a sort by value fails.
             EXPECT_DOUBLE_EQ(*buckets[0].first, 10.0);
             EXPECT_DOUBLE_EQ(*buckets[0].last, 1.5);
         }},
        {"BadOnlyAndTextOnlyBuckets",
         {row(0, 5.0, TagQuality::Bad), row(1, 6.0, TagQuality::Bad), row(15, std::string("x"))},
         [](IHistorianBackend& b) {
             const auto buckets = b.queryAggregated(kTag, 0, 20 * S, 2, "");
             // The width is 10 s. The Bad rows at 0 and 1 make a bucket, but the text row at 15,
             // Good and without a number, makes none. Text is thus counted in `goodCount` only
             // where a bucket exists for another reason.
             ASSERT_EQ(buckets.size(), 1u);
             EXPECT_EQ(buckets[0].quality, TagQuality::Bad);
             EXPECT_EQ(buckets[0].count, 0);
             EXPECT_EQ(buckets[0].badCount, 2);
             EXPECT_FALSE(buckets[0].min || buckets[0].max || buckets[0].avg || buckets[0].first || buckets[0].last);
         }},
        {"KeysetPagesCoverEveryRowOnce",
         {row(1, 1.0), row(2, 2.0), row(2, 3.0), row(3, 4.0), row(4, 5.0)},
         [](IHistorianBackend& b) {
             // The two numbers after the page size are the cursor, a time in whole seconds and a
             // row id; rows after that pair are returned. An id of -1 sorts below the stored ids,
             // so the row at second 1 itself is included.
             HistoryPage p1 = b.queryRangePage(kTag, S, 10 * S, 3, 1, -1, "");
             ASSERT_FALSE(p1.failed);
             EXPECT_TRUE(p1.more);
             EXPECT_EQ(numbers(p1.records), (std::vector<double>{1, 2, 3}));
             // Continues from the cursor the first page returned. The id is needed beside the time
             // because several rows can share a second, as the two at second 2 do.
             HistoryPage p2 = b.queryRangePage(kTag, S, 10 * S, 3, p1.lastTimestamp, p1.lastId, "");
             EXPECT_FALSE(p2.more);
             EXPECT_EQ(numbers(p2.records), (std::vector<double>{4, 5}));
             // A page size of 0 returns no rows and hands the cursor back unchanged, so a caller
             // does not lose its place.
             HistoryPage empty = b.queryRangePage(kTag, S, 10 * S, 0, 7, 8, "");
             EXPECT_TRUE(empty.records.empty());
             EXPECT_EQ(empty.lastTimestamp, 7);
             EXPECT_EQ(empty.lastId, 8);
         }},
        {"PruneLooksAtTheOldestIdsUnlessAFullScan",
         {row(2000, 1.0), row(2001, 1.0), row(10, 1.0), row(11, 1.0)},
         [](IHistorianBackend& b) {
             // The two lowest ids are newer than the cutoff.
             EXPECT_EQ(b.pruneExpiredBatch(1000 * S, 2, false), 0u);
             // The full scan finds the expired rows at 10 and 11 although they were inserted last.
             // The limited pass above examined the rows 2000 and 2001 and stopped there.
             EXPECT_EQ(b.pruneExpiredBatch(1000 * S, 2, true), 2u);
             EXPECT_EQ(seconds(b.queryRange(kTag, 0, 3000 * S, "")), (std::vector<std::int64_t>{2000, 2001}));
             EXPECT_EQ(b.pruneExpiredBatch(1000 * S, 0, true), 0u);
             // The cutoff is exclusive: the row at 2000 goes and the one exactly at 2001 stays.
             b.pruneExpired(2001 * S);
             EXPECT_EQ(seconds(b.queryRange(kTag, 0, 3000 * S, "")), (std::vector<std::int64_t>{2001}));
         }},
        {"PathsAreListedOnce",
         {row(1, 1.0), row(2, 1.0), HistoryRecord{"[B]x", 1.0, TagQuality::Good, S, "plant"}},
         [](IHistorianBackend& b) {
             // The comparison includes the order: `[B]x` is inserted last but sorts first.
             EXPECT_EQ(b.getAllPaths(""), (std::vector<std::string>{"[B]x", kTag}));
         }},
    };
    return table;
}

// Gives each test a scratch folder of its own, which file-based factories put their database in.
class BackendConformance : public ::testing::TestWithParam<BackendFactory> {
protected:
    void SetUp() override {
        // For a parameterized test the name holds a slash, as in `EveryCase/SQLite`, so the
        // scratch path is nested and needs create_directories. The process id keeps test runs at
        // the same time apart.
        scratch_ = fs::temp_directory_path() / ("kordo-conformance-" + std::to_string(::getpid()) + "-" +
                                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Process ids are reused, so a folder left by an earlier run is cleared first; old rows in
        // it would break the cases.
        fs::remove_all(scratch_);
        fs::create_directories(scratch_);
    }
    void TearDown() override { fs::remove_all(scratch_); }
    fs::path scratch_;
};

// Each case gets a new backend in its own folder, because the cases share one tag and would
// otherwise see each other's rows.
TEST_P(BackendConformance, EveryCase) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        const fs::path dir = scratch_ / c.name;
        fs::create_directories(dir);
        auto backend = GetParam().make(dir);
        // Skipping returns from the whole test, so an unavailable backend is reported once and not
        // per case.
        if (!backend) GTEST_SKIP() << GetParam().name << " is not configured on this machine";
        backend->store(c.rows);
        c.check(*backend);
        backend->disconnect();
    }
}

TEST_P(BackendConformance, ConnectionFilterKeepsOneConnectionsRows) {
    auto backend = GetParam().make(scratch_);
    if (!backend) GTEST_SKIP() << GetParam().name << " is not configured on this machine";
    if (!backend->filtersByConnection()) GTEST_SKIP() << "keeps one connection per database";
    // Connection `a` has two rows of which one is Bad. Raw queries must return both, while the
    // aggregate below counts a single good one.
    backend->store(std::vector<HistoryRecord>{{kTag, 1.0, TagQuality::Good, S, "a"},
                                              {kTag, 2.0, TagQuality::Good, 2 * S, "b"},
                                              {kTag, 3.0, TagQuality::Bad, 3 * S, "a"}});
    EXPECT_EQ(numbers(backend->queryRange(kTag, 0, 9 * S, "a")), (std::vector<double>{1, 3}));
    // An empty connection name switches the filter off.
    EXPECT_EQ(numbers(backend->queryRange(kTag, 0, 9 * S, "")), (std::vector<double>{1, 2, 3}));
    EXPECT_EQ(std::get<double>(backend->queryLatest(kTag, "b")->value), 2.0);
    EXPECT_EQ(backend->queryAggregated(kTag, 0, 9 * S, 1, "a")[0].goodCount, 1);
    EXPECT_EQ(backend->queryRangePage(kTag, 0, 9 * S, 10, 0, -1, "b").records.size(), 1u);
    EXPECT_EQ(backend->queryRange(kTag, 0, 9 * S, "a")[0].connectionName, "a");
}

// A closed backend must answer with empty results and not throw, and it must work again after
// connect().
TEST_P(BackendConformance, NothingHappensWhileDisconnected) {
    auto backend = GetParam().make(scratch_);
    if (!backend) GTEST_SKIP() << GetParam().name << " is not configured on this machine";
    backend->disconnect();
    EXPECT_FALSE(backend->isConnected());
    EXPECT_NO_THROW(backend->store(std::vector<HistoryRecord>{row(1, 1.0)}));
    EXPECT_TRUE(backend->queryRange(kTag, 0, 9 * S, "").empty());
    EXPECT_FALSE(backend->queryLatest(kTag, ""));
    // Being disconnected gives an empty page, which is not reported as a failed one.
    EXPECT_FALSE(backend->queryRangePage(kTag, 0, 9 * S, 10, 0, -1, "").failed);
    EXPECT_EQ(backend->pruneExpiredBatch(100 * S, 10, true), 0u);
    ASSERT_TRUE(backend->connect());
    // The row offered while disconnected was dropped: it is neither stored nor held back for the
    // reconnect.
    EXPECT_TRUE(backend->queryRange(kTag, 0, 9 * S, "").empty());
}

std::unique_ptr<IHistorianBackend> makeSqlite(const fs::path& dir) {
    auto b = std::make_unique<SqliteBackend>((dir / "history.db").string());
    if (!b->connect()) return nullptr;
    return b;
}

// The scratch folder is not used, as the rows live on the server. No settings returns nullptr and
// the tests skip; settings that do not connect throw, so a broken server setup shows as a failure.
std::unique_ptr<IHistorianBackend> makePostgres(const fs::path&) {
    auto settings = kordo::testsupport::freshPostgres();
    if (!settings) return nullptr;
    auto b = std::make_unique<PostgreSqlBackend>(std::move(*settings));
    if (!b->connect()) throw std::runtime_error("the test PostgreSQL server is configured but does not connect");
    return b;
}

// Follows the same rule as makePostgres: nullptr skips, an exception fails.
std::unique_ptr<IHistorianBackend> makeMariaDb(const fs::path&) {
    auto settings = kordo::testsupport::freshMariaDb();
    if (!settings) return nullptr;
    auto b = std::make_unique<MariaDbBackend>(std::move(*settings));
    if (!b->connect()) throw std::runtime_error("the test MariaDB server is configured but does not connect");
    return b;
}

// The names become part of the test names, as in `Backends/BackendConformance.EveryCase/SQLite`,
// so GoogleTest needs them unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Backends, BackendConformance,
                         ::testing::Values(BackendFactory{"SQLite", makeSqlite}, BackendFactory{"PostgreSQL", makePostgres},
                                           BackendFactory{"MariaDB", makeMariaDb}),
                         kordo_test::backendFactoryName);

}  // namespace
