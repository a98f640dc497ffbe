// The historian over real SQLite files: buffering and flushing, the cap,
// failures that keep rows, stop, heartbeats, initial samples, retention and
// queries across both spellings of a path.
#include <chrono>
#include <thread>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "HistoryTestTime.h"
#include "TestDir.h"
#include "core/base/Clock.h"
#include "historian/DatabaseConnectionRegistry.h"
#include "historian/Historian.h"
#include "historian/SqliteBackend.h"

namespace {

using namespace arvane::historian;
using arvane::core::HistoryRoutingChange;
using arvane::core::TagChangeEvent;
using arvane::core::TagSample;
using kordo_test::ScratchDir;

using kordo::historian_test::S;

// Builds a Good change. An empty `connection` makes it one that is not historized, and the default
// time is second 1000, far from the wall clock.
TagChangeEvent change(const std::string& path, TagValue value, const std::string& connection = "plant",
                      std::int64_t second = 1000) {
    TagChangeEvent e;
    e.fullPath = path;
    e.value = std::move(value);
    e.quality = TagQuality::Good;
    e.timestamp = second * S;
    e.historyConnection = connection;
    return e;
}

std::vector<double> values(const std::vector<HistoryRecord>& rows) {
    std::vector<double> out;
    for (const auto& r : rows) {
        double v = 0;
        numericValue(r.value, v);
        out.push_back(v);
    }
    return out;
}

// Opens the database file a second time and adds a trigger that aborts inserts while reads go on
// working. The table must exist already, so call it only after the registry has started; dropping
// the trigger needs an earlier call that created it.
void refuseInserts(const std::filesystem::path& file, bool on) {
    SQLite::Database db(file.string(), SQLite::OPEN_READWRITE);
    db.exec(on ? "CREATE TRIGGER refuse BEFORE INSERT ON tag_history BEGIN SELECT RAISE(ABORT, 'disk says no'); END;"
               : "DROP TRIGGER refuse;");
}

class HistorianTest : public ::testing::Test {
protected:
    // Builds a historian over three files, the buffer and the connections `plant` and `lab`, but
    // starts nothing, so a test can choose between start() and the registry alone.
    std::unique_ptr<Historian> make(HistorianOptions options = {}) {
        auto registry = std::make_unique<DatabaseConnectionRegistry>(
            std::make_unique<SqliteBackend>((dir / "buffer.db").string()), 30000);
        registry->addConnection("plant", std::make_unique<SqliteBackend>((dir / "plant.db").string()));
        registry->addConnection("lab", std::make_unique<SqliteBackend>((dir / "lab.db").string()));
        return std::make_unique<Historian>(std::move(registry), options);
    }
    // Started registry, no flush thread: the test drives the cycle.
    std::unique_ptr<Historian> makeOpen(HistorianOptions options = {}) {
        auto h = make(options);
        h->registry()->start();
        return h;
    }
    // The range is wide enough for the small made-up seconds as well as for rows stamped with the
    // real clock.
    std::vector<HistoryRecord> stored(Historian& h, const std::string& connection, const std::string& path) {
        return h.queryRange(connection, path, -1000000 * S, std::int64_t{4102444800} * S);
    }
    ScratchDir dir;
};

TEST_F(HistorianTest, HistorizedChangesAreGroupedPerConnectionAtFlush) {
    auto h = makeOpen();
    h->onTagChange(change("[P]a", 1.0));
    h->onTagChange(change("[P]b", 2.0, "lab"));
    h->onTagChange(change("[P]a", 3.0));
    h->onTagChange(change("[P]c", 4.0, ""));  // not historized
    auto commanded = change("[P]a", 99.0);
    // A commanded change is not written to history, so 99 must not appear below.
    commanded.commanded = true;
    h->onTagChange(commanded);
    // Three of five changes are buffered; the one without a connection and the commanded one are
    // not.
    EXPECT_EQ(h->bufferedCount(), 3u);
    h->flush();
    EXPECT_EQ(h->bufferedCount(), 0u);
    EXPECT_EQ(values(stored(*h, "plant", "[P]a")), (std::vector<double>{1, 3}));
    EXPECT_EQ(values(stored(*h, "lab", "[P]b")), (std::vector<double>{2}));
    EXPECT_TRUE(stored(*h, "plant", "[P]b").empty());
}

TEST_F(HistorianTest, TheCapDropsTheOldestRowsAndCountsThem) {
    HistorianOptions o;
    o.maxBufferedRecords = 3;
    auto h = makeOpen(o);
    // enqueue returns true when it had to drop a row to make room: rows 1 to 3 fit under the cap,
    // rows 4 and 5 each push out the oldest.
    for (int i = 1; i <= 5; ++i) EXPECT_EQ(h->enqueue({"[P]a", double(i), TagQuality::Good, i * S, "plant"}), i > 3);
    EXPECT_EQ(h->bufferedCount(), 3u);
    EXPECT_EQ(h->losses().droppedBufferFull, 2u);
    h->flush();
    EXPECT_EQ(values(stored(*h, "plant", "[P]a")), (std::vector<double>{3, 4, 5}));
}

TEST_F(HistorianTest, RowsThatCannotBeStoredOrBufferedStayInMemory) {
    HistorianOptions o;
    o.maxBufferedRecords = 4;
    auto h = makeOpen(o);
    // Both places a row could go refuse it, the connection and the buffer that stands in for it,
    // so memory is all that is left.
    refuseInserts(dir / "plant.db", true);
    refuseInserts(dir / "buffer.db", true);
    for (int i = 1; i <= 3; ++i) h->onTagChange(change("[P]a", double(i), "plant", i));
    h->flush();
    EXPECT_EQ(h->bufferedCount(), 3u);
    // The refused write marks the connection unavailable.
    EXPECT_EQ(h->connectionStatus().at("plant"), false);
    // New rows join behind the kept ones; the cap still holds, oldest first out.
    for (int i = 4; i <= 5; ++i) h->onTagChange(change("[P]a", double(i), "plant", i));
    // Three kept rows and two new ones make five, one over the cap of 4, so row 1 is dropped.
    EXPECT_EQ(h->bufferedCount(), 4u);
    // Only the buffer recovers and `plant` still refuses, so the next flush has to go to the
    // buffer.
    refuseInserts(dir / "buffer.db", false);
    h->flush();
    EXPECT_EQ(h->bufferedCount(), 0u);
    // The connection is unavailable, so its reads come from the buffer.
    EXPECT_EQ(values(stored(*h, "plant", "[P]a")), (std::vector<double>{2, 3, 4, 5}));
    EXPECT_EQ(h->losses().droppedBufferFull, 1u);
}

TEST_F(HistorianTest, StopWritesWhatIsLeftAndRefusesLaterRows) {
    HistorianOptions o;
    // With an hour between flushes the flush thread does not write these rows by its regular
    // timing, so finding them later shows that stop() wrote them.
    o.flushIntervalMs = 3600000;
    auto h = make(o);
    h->stop();  // never started: nothing happens
    ASSERT_TRUE(h->start());
    EXPECT_TRUE(h->isRunning());
    h->onTagChange(change("[P]a", 1.0));
    h->onTagChange(change("[P]a", 2.0));
    h->stop();
    EXPECT_FALSE(h->isRunning());
    h->onTagChange(change("[P]a", 3.0));
    h->onTagChange(change("[P]a", 4.0));
    // Rows after stop() are not kept but are counted as refused, so the loss stays visible.
    EXPECT_EQ(h->losses().refusedAfterStop, 2u);
    h->stop();
    // Reads the file through a backend of its own, since the historian is stopped by now.
    SqliteBackend check((dir / "plant.db").string());
    ASSERT_TRUE(check.connect());
    EXPECT_EQ(values(check.queryRange("[P]a", 0, 2000 * S, "")), (std::vector<double>{1, 2}));
}

TEST_F(HistorianTest, FlushIntervalIsClampedAndANewOneWakesTheFlushThread) {
    HistorianOptions o;
    o.flushIntervalMs = 3600000;
    auto h = make(o);
    h->setFlushInterval(10);
    // The interval is held between 50 ms and one hour.
    EXPECT_EQ(h->flushInterval(), 50);
    h->setFlushInterval(4000000);
    EXPECT_EQ(h->flushInterval(), 3600000);
    ASSERT_TRUE(h->start());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the first cycle ran at start
    h->onTagChange(change("[P]a", 1.0));
    // The thread is waiting out a whole hour. Unless the new interval wakes it, the loop below
    // runs into its 10 s deadline and the row is missing.
    h->setFlushInterval(200);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (stored(*h, "plant", "[P]a").empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(stored(*h, "plant", "[P]a").size(), 1u);
    h->setRetentionHours(1000000);
    // The upper limit is 36500 days in hours. The negative value below is kept as given and not
    // raised to 0.
    EXPECT_EQ(h->retentionHours(), 876000);
    h->setRetentionHours(-5);
    EXPECT_EQ(h->retentionHours(), -5);
}

TEST_F(HistorianTest, HeartbeatsRepeatTheReadingOfIdleTags) {
    auto h = makeOpen();
    std::map<std::string, TagReading> tags = {
        {"[P]idle", {7.0, TagQuality::Bad, 5 * S, "plant"}},
        {"[P]gone", {1.0, TagQuality::Good, 5 * S, "plant"}},
        {"[P]unrouted", {1.0, TagQuality::Good, 5 * S, ""}},
    };
    // Passes are given made-up steady times counted from here, so the test does not wait. The
    // routing arrives slightly after `t0`, which is why the due pass is at 61 s and not at exactly
    // 60.
    const auto t0 = arvane::core::steadyClockNow();
    for (const auto& [path, reading] : tags) h->onHistoryRoutingChange({path, "plant", 60, false, std::nullopt});
    h->writeHeartbeats(t0 + 600 * S);  // no reader yet: nothing
    EXPECT_EQ(h->bufferedCount(), 0u);
    // Gone from the reader but still routed, so the next due pass finds no reading for it.
    tags.erase("[P]gone");
    h->setTagReader([&tags](const std::string& path) -> std::optional<TagReading> {
        const auto it = tags.find(path);
        if (it == tags.end()) return std::nullopt;
        return it->second;
    });
    h->writeHeartbeats(t0 + 59 * S);
    EXPECT_EQ(h->bufferedCount(), 0u);
    const auto before = arvane::core::wallClockNow();
    h->writeHeartbeats(t0 + 61 * S);
    h->flush();
    const auto idle = stored(*h, "plant", "[P]idle");
    ASSERT_EQ(idle.size(), 1u);
    EXPECT_EQ(idle[0].quality, TagQuality::Bad);
    EXPECT_EQ(idle[0].value, TagValue{7.0});
    // The store keeps whole seconds, so the lower bound is cut to its second as well.
    EXPECT_GE(idle[0].timestamp, secondOf(before) * S);  // the time of the pass, not the tag's
    // The reading itself names no connection, and that outweighs the routing change that named
    // `plant`.
    EXPECT_TRUE(stored(*h, "plant", "[P]unrouted").empty());
    // The next interval runs from the pass; the gone tag lost its entry.
    h->writeHeartbeats(t0 + 100 * S);
    h->flush();
    // Only 39 s have passed since the pass at 61 s, so no second row is due.
    EXPECT_EQ(stored(*h, "plant", "[P]idle").size(), 1u);
    tags["[P]gone"] = {1.0, TagQuality::Good, 5 * S, "plant"};
    h->writeHeartbeats(t0 + 1000 * S);
    h->flush();
    EXPECT_EQ(stored(*h, "plant", "[P]idle").size(), 2u);
    // The tag is readable again, but its entry went when a due pass found no reading, and no new
    // routing change has brought it back.
    EXPECT_TRUE(stored(*h, "plant", "[P]gone").empty());
    // An interval of 0 ends the heartbeats.
    h->onHistoryRoutingChange({"[P]idle", "plant", 0, false, std::nullopt});
    h->writeHeartbeats(t0 + 5000 * S);
    h->flush();
    EXPECT_EQ(stored(*h, "plant", "[P]idle").size(), 2u);
}

TEST_F(HistorianTest, AHistorizedChangePostponesTheHeartbeat) {
    auto h = makeOpen();
    h->setTagReader([](const std::string&) { return std::optional<TagReading>(TagReading{1.0, TagQuality::Good, 0, "plant"}); });
    const auto t0 = arvane::core::steadyClockNow();
    h->onHistoryRoutingChange({"[P]busy", "plant", 1, false, std::nullopt});
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    h->onTagChange(change("[P]busy", 2.0));
    h->flush();
    // The pass is placed 1.2 s after `t0`: more than the 1 s interval since the routing, but only
    // about 0.6 s since the change. A heartbeat here would mean that the change did not restart
    // the interval.
    h->writeHeartbeats(t0 + 1200000000);
    h->flush();
    EXPECT_EQ(stored(*h, "plant", "[P]busy").size(), 1u);  // only its own change
    h->writeHeartbeats(t0 + 5 * S);
    h->flush();
    // By 5 s the interval has run out since the change too, so the reading is repeated.
    EXPECT_EQ(stored(*h, "plant", "[P]busy").size(), 2u);
}

TEST_F(HistorianTest, InitialSamplesAreWrittenOnceForAReadingHistoryDoesNotHold) {
    HistorianOptions o;
    o.initialSampleBatch = 2;
    auto h = makeOpen(o);
    // Makes a routing change that asks for an initial sample. The sample carries second 5 as its
    // own time, so a row stamped with it would be easy to tell from one stamped on arrival.
    const auto opened = [](const std::string& path, TagValue v, TagQuality q, std::int64_t interval = 0) {
        return HistoryRoutingChange{path, "plant", interval, true, TagSample{std::move(v), q, 5 * S}};
    };
    h->onHistoryRoutingChange(opened("[P]a", 1.0, TagQuality::Good));
    h->onHistoryRoutingChange(opened("[P]a", 1.0, TagQuality::Good));  // same reading again
    h->onHistoryRoutingChange(opened("[P]b", 2.0, TagQuality::Stale));
    h->onHistoryRoutingChange(opened("[P]bad", 3.0, TagQuality::Bad));
    h->onHistoryRoutingChange(opened("[P]unsure", 3.0, TagQuality::Uncertain));
    // The result counts seeds handled, not rows written: two and then one, although only `[P]a`
    // and `[P]b` end up with a row each. At most `initialSampleBatch` are handled per call.
    EXPECT_EQ(h->writeInitialSamples(), 2u);
    EXPECT_EQ(h->writeInitialSamples(), 1u);
    EXPECT_EQ(h->writeInitialSamples(), 0u);
    h->flush();
    const auto a = stored(*h, "plant", "[P]a");
    ASSERT_EQ(a.size(), 1u);
    EXPECT_GT(a[0].timestamp, 1000000 * S);  // stamped when the routing arrived, not with the tag's time
    // A Stale reading is accepted and keeps its quality, while Bad and Uncertain ones below leave
    // no row.
    EXPECT_EQ(stored(*h, "plant", "[P]b")[0].quality, TagQuality::Stale);
    EXPECT_TRUE(stored(*h, "plant", "[P]bad").empty());
    EXPECT_TRUE(stored(*h, "plant", "[P]unsure").empty());

    // As after a restart: the stored row holds the reading, so nothing is
    // written; a different value, or a different type, is.
    h->onHistoryRoutingChange(opened("[P]a", 1.0, TagQuality::Good));
    h->onHistoryRoutingChange(opened("[P]b", 2.5, TagQuality::Stale));
    h->onHistoryRoutingChange({"[P]c", "plant", 0, true, TagSample{std::int32_t{5}, TagQuality::Good, 0}});
    while (h->writeInitialSamples() > 0) {
    }
    // The int32 row must be stored before the next routing change is compared with it; the int64
    // with the same number then counts as a different reading.
    h->flush();
    h->onHistoryRoutingChange({"[P]c", "plant", 0, true, TagSample{std::int64_t{5}, TagQuality::Good, 0}});
    while (h->writeInitialSamples() > 0) {
    }
    h->flush();
    EXPECT_EQ(stored(*h, "plant", "[P]a").size(), 1u);
    EXPECT_EQ(values(stored(*h, "plant", "[P]b")), (std::vector<double>{2, 2.5}));
    EXPECT_EQ(stored(*h, "plant", "[P]c").size(), 2u);

    // A connection the registry does not know drops the seed.
    h->onHistoryRoutingChange({"[P]x", "nowhere", 0, true, TagSample{1.0, TagQuality::Good, 0}});
    // The seed is taken off the queue and counted as handled, but nothing is buffered for it.
    EXPECT_EQ(h->writeInitialSamples(), 1u);
    EXPECT_EQ(h->bufferedCount(), 0u);
}

TEST_F(HistorianTest, RetentionPrunesInStepsAndFollowsTheProvider) {
    HistorianOptions o;
    o.retentionBatchSize = 10;
    o.retentionHours = 0;
    auto h = makeOpen(o);
    const auto now = arvane::core::wallClockNow();
    std::vector<HistoryRecord> rows;
    // The 35 rows are 240 to 274 hours old: inside a retention of 30 days and outside one of 7.
    for (int i = 0; i < 35; ++i) rows.push_back({"[P]a", double(i), TagQuality::Good, now - (10 * 24 + i) * 3600 * S, ""});
    rows.push_back({"[P]a", 100.0, TagQuality::Good, now, ""});
    ASSERT_TRUE(h->registry()->store("plant", rows));

    auto steady = arvane::core::steadyClockNow();
    EXPECT_FALSE(h->runRetention(steady));  // retention off
    EXPECT_EQ(stored(*h, "plant", "[P]a").size(), 36u);

    std::optional<std::int64_t> configured = 30 * 24;
    // The provider is asked again as passes run, so changing `configured` below takes effect
    // without another call.
    h->setRetentionProvider([&configured] { return configured; });
    // Moves the pass time on by 601 s instead of waiting for the next pass to fall due.
    steady += 601 * S;
    EXPECT_FALSE(h->runRetention(steady));
    EXPECT_EQ(stored(*h, "plant", "[P]a").size(), 36u);  // nothing older than 30 days

    configured = 7 * 24;  // shortened: the next pass is a full one
    steady += 601 * S;
    // runRetention returns true while work is left. With batches of 10 the 35 expired rows need
    // several calls, and the time stays the same so that they belong to one pass.
    while (h->runRetention(steady)) {
    }
    EXPECT_EQ(values(stored(*h, "plant", "[P]a")), (std::vector<double>{100}));
    EXPECT_EQ(h->retentionHours(), 7 * 24);

    configured = std::nullopt;  // an unreadable setting keeps the last one
    steady += 601 * S;
    h->runRetention(steady);
    EXPECT_EQ(h->retentionHours(), 7 * 24);
}

TEST_F(HistorianTest, QueriesReadBothSpellingsOfAPath) {
    auto h = makeOpen();
    ASSERT_TRUE(h->registry()->store("plant", std::vector<HistoryRecord>{
                                                  {"[line]T", 1.0, TagQuality::Good, 10 * S, ""},
                                                  {"[LINE]T", 2.0, TagQuality::Good, 10 * S, ""},
                                                  {"[LINE]T", 6.0, TagQuality::Good, 11 * S, ""},
                                                  {"[line]T", 3.0, TagQuality::Good, 12 * S, ""},
                                                  {"[line]T", 5.0, TagQuality::Good, 13 * S, ""},
                                              }));
    // At second 10 both spellings have a row, and the requested spelling comes before the
    // canonical one; the rest follows by time.
    EXPECT_EQ(values(h->queryRange("plant", "[line]T", 0, 100 * S)), (std::vector<double>{1, 2, 6, 3, 5}));
    // The limit holds for the merged list, not for each spelling, so the three oldest rows of both
    // remain.
    EXPECT_EQ(values(h->queryRange("plant", "[line]T", 0, 100 * S, 3)), (std::vector<double>{1, 2, 6}));
    // The canonical spelling is read alone.
    EXPECT_EQ(values(h->queryRange("plant", "[LINE]T", 0, 100 * S)), (std::vector<double>{2, 6}));

    const auto merged =
        h->queryAggregated("plant", "[line]T", 0, 100 * S, 1, AggregationMode::Avg, defaultTimeWeightedOptions());
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_EQ(merged[0].count, 5);
    // Averages are merged by their counts: 9 over three rows and 8 over two give 17 / 5 = 3.4. The
    // mean of the two averages, 3 and 4, would be 3.5.
    EXPECT_DOUBLE_EQ(*merged[0].avg, 17.0 / 5);
    EXPECT_DOUBLE_EQ(*merged[0].min, 1.0);
    EXPECT_DOUBLE_EQ(*merged[0].max, 6.0);
    EXPECT_DOUBLE_EQ(*merged[0].first, 1.0);
    EXPECT_DOUBLE_EQ(*merged[0].last, 5.0);

    TimeWeightedOptions tw = defaultTimeWeightedOptions();
    // A hold of 0 does not cut values off at once: the 5 from second 13 still counts up to the end
    // at 14.
    tw.maxHoldSeconds = 0;
    const auto weighted = h->queryAggregated("plant", "[line]T", 10 * S, 14 * S, 1, AggregationMode::Integral, tw);
    ASSERT_EQ(weighted.size(), 1u);
    // 10 s: 1 then 2 (canonical last), 11 s: 6, 12 s: 3, 13 s: 5 until 14 s.
    EXPECT_DOUBLE_EQ(*weighted[0].timeWeightedAvg, (2.0 + 6.0 + 3.0 + 5.0) / 4);

    // A connection the registry does not know is an error for the caller, not an empty result.
    EXPECT_THROW(h->queryRange("nowhere", "[line]T", 0, S), std::runtime_error);
    std::string error;
    // With no registry at all, the historian still answers: replacing reports a reason, queries
    // return nothing without throwing, and start() fails.
    Historian bare(nullptr, {});
    EXPECT_FALSE(bare.replaceConnection("x", std::make_unique<SqliteBackend>((dir / "x.db").string()), &error));
    EXPECT_EQ(error, "no historian registry");
    EXPECT_TRUE(bare.queryRange("plant", "[line]T", 0, S).empty());
    EXPECT_FALSE(bare.start());
}

}  // namespace
