// What the SQLite store adds to the shared contract: its schema and
// migrations, all-or-nothing batches, the store-and-forward buffer, ad-hoc
// statements and its use from several threads at once.
#include <atomic>
#include <thread>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "HistoryTestTime.h"
#include "TestDir.h"
#include "historian/SqliteBackend.h"

namespace {

using namespace arvane::historian;
using kordo_test::ScratchDir;

using kordo::historian_test::S;

// Builds Good records of one tag, one second apart, with the values 0, 1, 2 and so on. Times are
// multiplied by S for the backend's interface while the timestamp column holds plain seconds, so
// rows("[A]x", 5) is stored with timestamps 1 to 5, the numbers that the triggers and raw SQL
// below compare with.
std::vector<HistoryRecord> rows(const std::string& tag, int count, std::int64_t firstSecond = 1,
                                const std::string& connection = "") {
    std::vector<HistoryRecord> out;
    for (int i = 0; i < count; ++i) {
        out.push_back({tag, static_cast<double>(i), TagQuality::Good, (firstSecond + i) * S, connection});
    }
    return out;
}

// Reads the applied versions over a connection of its own. SQLiteCpp opens read-only unless told
// otherwise, so the check can neither create a missing file nor change one.
std::vector<int> versions(const std::string& path) {
    SQLite::Database db(path);
    SQLite::Statement q(db, "SELECT version FROM schema_version ORDER BY version");
    std::vector<int> out;
    while (q.executeStep()) out.push_back(q.getColumn(0).getInt());
    return out;
}

TEST(SqliteBackend, NewAndOldFilesMigrateToTheNewestSchema) {
    ScratchDir dir;
    const std::string fresh = (dir / "fresh.db").string();
    {
        // The backend gets a scope of its own so that it is destroyed before the file is examined.
        SqliteBackend b(fresh);
        ASSERT_TRUE(b.connect());
    }
    EXPECT_EQ(versions(fresh), (std::vector<int>{1, 2, 3}));
    {
        SQLite::Database db(fresh);
        // WAL mode is recorded in the database file, so a new connection reports what the backend
        // set.
        EXPECT_EQ(db.execAndGet("PRAGMA journal_mode").getString(), "wal");
    }

    // A version-1 file that already has the routing column gets 2 and 3 without ALTER.
    const std::string v1 = (dir / "v1.db").string();
    {
        SQLite::Database db(v1, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        // connection_name is already present although the file claims version 1. A migration that
        // added the column without looking would stop here with a duplicate column error.
        db.exec("CREATE TABLE schema_version (version INTEGER NOT NULL); INSERT INTO schema_version VALUES (1);"
                "CREATE TABLE tag_history (id INTEGER PRIMARY KEY AUTOINCREMENT, tag_path TEXT NOT NULL, timestamp "
                "INTEGER NOT NULL, value TEXT NOT NULL, quality INTEGER NOT NULL, connection_name TEXT NOT NULL "
                "DEFAULT '');"
                "INSERT INTO tag_history (tag_path, timestamp, value, quality) VALUES ('[A]x', 5, 'd:1', 0);");
    }
    SqliteBackend old(v1);
    ASSERT_TRUE(old.connect());
    EXPECT_EQ(versions(v1), (std::vector<int>{1, 2, 3}));
    // The hand-written row has timestamp 5, in seconds, so the range up to 10 * S has to include
    // it; losing it would mean that the migration dropped old history.
    const auto kept = old.queryRange("[A]x", 0, 10 * S, "");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].connectionName, "");

    // A newer file is opened as it is.
    const std::string v7 = (dir / "v7.db").string();
    {
        SQLite::Database db(v7, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db.exec("CREATE TABLE schema_version (version INTEGER NOT NULL); INSERT INTO schema_version VALUES (7);"
                "CREATE TABLE tag_history (id INTEGER PRIMARY KEY AUTOINCREMENT, tag_path TEXT NOT NULL, timestamp "
                "INTEGER NOT NULL, value TEXT NOT NULL, quality INTEGER NOT NULL, connection_name TEXT NOT NULL "
                "DEFAULT '');");
    }
    SqliteBackend newer(v7);
    ASSERT_TRUE(newer.connect());
    // Neither are versions 1 to 3 added nor is 7 replaced.
    EXPECT_EQ(versions(v7), (std::vector<int>{7}));
}

TEST(SqliteBackend, AFailedBatchStoresNothingAndSaysWhy) {
    ScratchDir dir;
    const std::string path = (dir / "h.db").string();
    SqliteBackend b(path);
    ASSERT_TRUE(b.connect());
    {
        SQLite::Database db(path, SQLite::OPEN_READWRITE);
        // The batch carries timestamps 1 to 5, so two rows pass before the third is refused. ABORT
        // undoes just the statement it occurs in; rows written by earlier statements disappear
        // only if the whole batch is rolled back.
        db.exec("CREATE TRIGGER refuse BEFORE INSERT ON tag_history WHEN NEW.timestamp = 3 BEGIN SELECT "
                "RAISE(ABORT, 'row 3 refused'); END;");
    }
    try {
        b.store(rows("[A]x", 5));
        FAIL() << "store accepted a refused row";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("SqliteBackend store failed: row 3 refused"), std::string::npos);
    }
    EXPECT_TRUE(b.queryRange("[A]x", 0, 10 * S, "").empty());
    // The same refusal reaches the caller in two ways: store throws with the database's message,
    // storeTagged returns false.
    EXPECT_FALSE(b.storeTagged(rows("[A]x", 5), "c"));
    // The cached statement is usable again once the refusal is gone.
    {
        SQLite::Database db(path, SQLite::OPEN_READWRITE);
        db.exec("DROP TRIGGER refuse;");
    }
    b.store(rows("[A]x", 5));
    EXPECT_EQ(b.queryRange("[A]x", 0, 10 * S, "").size(), 5u);
}

// Rows of one call go to the file in runs of many rows per statement plus a
// remainder row by row; every count around a run's length keeps each row's
// order, values and connection.
TEST(SqliteBackend, EveryRowOfACallKeepsItsOrderAndTextAcrossInsertRuns) {
    ScratchDir dir;
    const std::string path = (dir / "runs.db").string();
    SqliteBackend b(path);
    ASSERT_TRUE(b.connect());
    // kinds and texts run in parallel: each value stands at the same index as its stored text, a
    // type prefix and the value. 9007199254740993 is 2^53 + 1, which a double cannot hold, so a
    // detour through floating point would change it. 0.1f has to be written as 0.1, not with the
    // extra digits it shows when widened to double.
    const std::vector<TagValue> kinds{TagValue{2.5}, TagValue{std::int32_t{-7}}, TagValue{std::string("a longer text, "
                                                                                                   "past short-string "
                                                                                                   "room")},
                                      TagValue{true}, TagValue{std::int64_t{9007199254740993}}, TagValue{0.1f}};
    const std::vector<std::string> texts{"d:2.5", "i32:-7", "s:a longer text, past short-string room", "b:1",
                                         "i64:9007199254740993", "f:0.1"};
    std::int64_t second = 1;
    std::vector<std::string> expected;
    // The counts lie just below, at and just above 64, then one past twice 64, then well beyond,
    // so that full runs occur with and without a remainder.
    for (const int count : {1, 63, 64, 65, 129, 200}) {
        std::vector<HistoryRecord> batch;
        // second carries on from batch to batch, giving the 522 rows the distinct times 1 to 522,
        // and expected grows in the order in which the rows must receive their ids.
        for (int i = 0; i < count; ++i, ++second) {
            const std::string tag = "[A]t" + std::to_string(i % 3);
            const std::string connection = count % 2 ? "odd" : "even";
            batch.push_back({tag, kinds[i % kinds.size()], i % 4 ? TagQuality::Good : TagQuality::Bad, second * S,
                             connection});
            // Good is stored as 0 and Bad as 1. The batch of 129 goes through storeTagged, whose
            // argument replaces the "odd" that its records carry.
            expected.push_back(tag + "|" + std::to_string(second) + "|" + texts[i % texts.size()] + "|" +
                               std::to_string(i % 4 ? 0 : 1) + "|" + (count == 129 ? "tagged" : connection));
        }
        if (count == 129) {
            ASSERT_TRUE(b.storeTagged(batch, "tagged"));
        } else {
            b.store(batch);
        }
    }
    std::vector<std::string> stored;
    std::int64_t lastId = 0;
    bool idsRise = true;
    SQLite::Database db(path, SQLite::OPEN_READONLY);
    SQLite::Statement q(db, "SELECT id, tag_path, timestamp, value, quality, connection_name FROM tag_history ORDER BY id");
    while (q.executeStep()) {
        // Sorting by id shows insertion order only if ids rise strictly, so that is checked along
        // with the contents.
        idsRise = idsRise && q.getColumn(0).getInt64() > lastId;
        lastId = q.getColumn(0).getInt64();
        stored.push_back(q.getColumn(1).getString() + "|" + std::to_string(q.getColumn(2).getInt64()) + "|" +
                         q.getColumn(3).getString() + "|" + std::to_string(q.getColumn(4).getInt()) + "|" +
                         q.getColumn(5).getString());
    }
    EXPECT_TRUE(idsRise);
    EXPECT_EQ(stored, expected);
    // Read back through the backend, a tag's rows come in time order with their values.
    const auto t1 = b.queryRange("[A]t1", 0, second * S, "");
    ASSERT_FALSE(t1.empty());
    for (std::size_t i = 1; i < t1.size(); ++i) EXPECT_LT(t1[i - 1].timestamp, t1[i].timestamp);
    // The one-row batch holds just [A]t0, so the first [A]t1 row is i = 1 of the 63-row batch, at
    // second 3, with the value -7.
    EXPECT_EQ(t1.front().value, kinds[1]);

    // A row refused inside a full run fails the whole call; once the refusal
    // is gone the same rows are stored whole.
    {
        SQLite::Database w(path, SQLite::OPEN_READWRITE);
        w.exec("CREATE TRIGGER refuse BEFORE INSERT ON tag_history WHEN NEW.timestamp = 100100 BEGIN SELECT "
               "RAISE(ABORT, 'row refused'); END;");
    }
    // These rows have the seconds 100000 to 100149, so the trigger hits the one at index 100,
    // after a hundred acceptable rows. None of those may remain.
    const auto retried = rows("[A]r", 150, 100000);
    EXPECT_THROW(b.store(retried), std::runtime_error);
    EXPECT_TRUE(b.queryRange("[A]r", 0, 200000 * S, "").empty());
    {
        SQLite::Database w(path, SQLite::OPEN_READWRITE);
        w.exec("DROP TRIGGER refuse;");
    }
    b.store(retried);
    EXPECT_EQ(b.queryRange("[A]r", 0, 200000 * S, "").size(), 150u);
}

TEST(SqliteBackend, BufferPagesDeadLettersAndPruning) {
    ScratchDir dir;
    SqliteBackend b((dir / "buffer.db").string());
    ASSERT_TRUE(b.connect());
    // Two connections interleaved in id order; the record's own name is ignored.
    for (int i = 0; i < 6; ++i) {
        // Row ids are 1 to 6 and each row's second is its id minus one: east owns 1, 3 and 5, west
        // owns 2, 4 and 6.
        ASSERT_TRUE(b.storeTagged(rows("[A]x", 1, i, "ignored"), i % 2 == 0 ? "east" : "west"));
    }
    const BufferPage page = b.readBufferPage("east", 0, 2);
    ASSERT_EQ(page.records.size(), 2u);
    // A page of two holds two rows of the asked connection, not two consecutive ids, so row 2 is
    // skipped rather than counted.
    EXPECT_EQ(page.rowIds, (std::vector<std::int64_t>{1, 3}));
    EXPECT_EQ(page.firstRowId, 1);
    EXPECT_EQ(page.lastRowId, 3);
    EXPECT_EQ(page.records[0].connectionName, "east");

    // A row of another connection in the range is untouched.
    b.deadLetterBufferRows("east", 3, 4, "poison", 5);
    // The dead-lettered range 3 to 4 includes west's row 4, yet only east's row 3 leaves the
    // buffer.
    EXPECT_EQ(b.readBufferPage("east", 0, 10).rowIds, (std::vector<std::int64_t>{1, 5}));
    EXPECT_EQ(b.readBufferPage("west", 0, 10).rowIds, (std::vector<std::int64_t>{2, 4, 6}));
    const auto dead = b.readDeadLetters("east");
    ASSERT_EQ(dead.size(), 1u);
    EXPECT_EQ(dead[0].error, "poison");
    EXPECT_EQ(dead[0].attempts, 5);
    // Row 3 was written with i = 2, so its dead letter keeps second 2 as the record's time.
    EXPECT_EQ(dead[0].record.timestamp, 2 * S);
    EXPECT_TRUE(b.readDeadLetters("west").empty());

    b.pruneBufferThroughRowid("west", 4);
    // The given row id is itself removed: rows 2 and 4 go, row 6 stays.
    EXPECT_EQ(b.readBufferPage("west", 0, 10).rowIds, (std::vector<std::int64_t>{6}));
    EXPECT_EQ(b.queryAllForConnection("east", 0, 10 * S).size(), 2u);
    b.pruneRangeForConnection("east", 0);
    // East still had rows 1 and 5, at seconds 0 and 4. The cutoff 0 takes the row at exactly that
    // time.
    EXPECT_EQ(b.queryAllForConnection("east", 0, 10 * S).size(), 1u);

    // Dead letters expire by the time they failed.
    EXPECT_EQ(b.pruneExpiredBatch(std::int64_t{4102444800} * S, 100, true), 3u);
    // The three removals counted above were buffer rows 5 and 6 and the one dead letter, so a
    // single call covers both kinds.
    EXPECT_TRUE(b.readDeadLetters("east").empty());
}

TEST(SqliteBackend, AdHocStatementsAreCheckedAndQueriesCannotWrite) {
    ScratchDir dir;
    SqliteBackend b((dir / "h.db").string());
    // Before connect a query gives an empty result, while a write throws.
    EXPECT_TRUE(b.runQuery("SELECT 1").empty());
    EXPECT_THROW(b.runNonQuery("DELETE FROM tag_history"), std::runtime_error);
    ASSERT_TRUE(b.connect());
    b.store(rows("[A]x", 4));

    // Leading blanks and a comment must not hide the SELECT from the statement check. Without
    // parameters every value here comes back as text, and of two columns with the same name the
    // last one is kept.
    const auto text = b.runQuery("  -- count\nSELECT COUNT(*) AS n, 1 AS v, 2 AS v FROM tag_history");
    ASSERT_EQ(text.size(), 1u);
    EXPECT_EQ(text[0].at("n"), "4");
    EXPECT_EQ(text[0].at("v"), "2");
    // With parameters the values keep their JSON types. One entry fills both uses of :x, and NULL
    // becomes a JSON null instead of text.
    const auto typed = b.runQuery("SELECT :x AS a, :x AS b, NULL AS c, 1.5 AS d", {{"x", 7}});
    ASSERT_EQ(typed.size(), 1u);
    EXPECT_EQ(typed[0].at("a"), 7);
    EXPECT_TRUE(typed[0].at("c").is_null());
    EXPECT_EQ(typed[0].at("d"), 1.5);
    // An array has no SQL counterpart to bind, so it is rejected as a type error.
    EXPECT_THROW(b.runQuery("SELECT :x", {{"x", nlohmann::json::array()}}), nlohmann::json::type_error);

    for (const char* refused : {"DROP TABLE tag_history", "(SELECT 1)"}) {
        EXPECT_THROW(b.runQuery(refused), std::runtime_error) << refused;
        EXPECT_THROW(b.runNonQuery(refused), std::runtime_error) << refused;
    }
    // A statement that starts with WITH but writes is refused by the database.
    EXPECT_THROW(b.runQuery("WITH d AS (SELECT 1) DELETE FROM tag_history"), std::runtime_error);
    // All four rows are still there, so the refused statements had no effect.
    EXPECT_EQ(b.runQuery("SELECT COUNT(*) AS n FROM tag_history")[0].at("n"), "4");

    // The rows have timestamps 1 to 4; this removes 1 and 2 and returns the number of deleted
    // rows.
    EXPECT_EQ(b.runNonQuery("DELETE FROM tag_history WHERE timestamp <= :t", {{"t", 2}}), 2);
    // Just the first statement of a text is run: row 3 is deleted and counted, and row 4 survives
    // the second DELETE.
    EXPECT_EQ(b.runNonQuery("DELETE FROM tag_history WHERE timestamp = 3; DELETE FROM tag_history"), 1);
    EXPECT_EQ(b.queryRange("[A]x", 0, 10 * S, "").size(), 1u);
}

TEST(SqliteBackend, WritersAndReadersOnSeveralThreads) {
    ScratchDir dir;
    SqliteBackend b((dir / "h.db").string());
    ASSERT_TRUE(b.connect());
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop changes it while the threads run. Exceptions are
        // caught inside the thread, since one that escaped would terminate the whole test program.
        threads.emplace_back([&, t] {
            try {
                for (int i = 0; i < 50; ++i) {
                    // Each thread writes a tag of its own, ten rows a call at seconds i * 10 to i
                    // * 10 + 9, so its times never collide and run from 0 to 499.
                    b.store(rows("[A]t" + std::to_string(t), 10, i * 10));
                    (void)b.queryRange("[A]t0", 0, 1000 * S, "");
                    (void)b.queryAggregated("[A]t1", 0, 1000 * S, 10, "");
                    if (t == 0) b.pruneExpiredBatch(0, 50, true);
                }
            } catch (const std::exception&) {
                failed = true;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_FALSE(failed);
    // 50 calls of ten rows make 500. The pruning in thread 0, with cutoff 0, must not have taken
    // even the row at second 0.
    EXPECT_EQ(b.queryRange("[A]t3", 0, 1000 * S, "").size(), 500u);
}

}  // namespace
