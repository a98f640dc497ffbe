// What the SQLite store adds to the shared contract: its schema and
// migrations, all-or-nothing batches, the store-and-forward buffer, ad-hoc
// statements and its use from several threads at once.
#include <atomic>
#include <thread>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TestDir.h"
#include "historian/SqliteBackend.h"

namespace {

using namespace arvane::historian;
using kordo_test::ScratchDir;

constexpr std::int64_t S = kNanosPerSecond;

std::vector<HistoryRecord> rows(const std::string& tag, int count, std::int64_t firstSecond = 1,
                                const std::string& connection = "") {
    std::vector<HistoryRecord> out;
    for (int i = 0; i < count; ++i) {
        out.push_back({tag, static_cast<double>(i), TagQuality::Good, (firstSecond + i) * S, connection});
    }
    return out;
}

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
        SqliteBackend b(fresh);
        ASSERT_TRUE(b.connect());
    }
    EXPECT_EQ(versions(fresh), (std::vector<int>{1, 2, 3}));
    {
        SQLite::Database db(fresh);
        EXPECT_EQ(db.execAndGet("PRAGMA journal_mode").getString(), "wal");
    }

    // A version-1 file that already has the routing column gets 2 and 3 without ALTER.
    const std::string v1 = (dir / "v1.db").string();
    {
        SQLite::Database db(v1, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db.exec("CREATE TABLE schema_version (version INTEGER NOT NULL); INSERT INTO schema_version VALUES (1);"
                "CREATE TABLE tag_history (id INTEGER PRIMARY KEY AUTOINCREMENT, tag_path TEXT NOT NULL, timestamp "
                "INTEGER NOT NULL, value TEXT NOT NULL, quality INTEGER NOT NULL, connection_name TEXT NOT NULL "
                "DEFAULT '');"
                "INSERT INTO tag_history (tag_path, timestamp, value, quality) VALUES ('[A]x', 5, 'd:1', 0);");
    }
    SqliteBackend old(v1);
    ASSERT_TRUE(old.connect());
    EXPECT_EQ(versions(v1), (std::vector<int>{1, 2, 3}));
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
    EXPECT_EQ(versions(v7), (std::vector<int>{7}));
}

TEST(SqliteBackend, AFailedBatchStoresNothingAndSaysWhy) {
    ScratchDir dir;
    const std::string path = (dir / "h.db").string();
    SqliteBackend b(path);
    ASSERT_TRUE(b.connect());
    {
        SQLite::Database db(path, SQLite::OPEN_READWRITE);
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
    EXPECT_FALSE(b.storeTagged(rows("[A]x", 5), "c"));
    // The cached statement is usable again once the refusal is gone.
    {
        SQLite::Database db(path, SQLite::OPEN_READWRITE);
        db.exec("DROP TRIGGER refuse;");
    }
    b.store(rows("[A]x", 5));
    EXPECT_EQ(b.queryRange("[A]x", 0, 10 * S, "").size(), 5u);
}

TEST(SqliteBackend, BufferPagesDeadLettersAndPruning) {
    ScratchDir dir;
    SqliteBackend b((dir / "buffer.db").string());
    ASSERT_TRUE(b.connect());
    // Two connections interleaved in id order; the record's own name is ignored.
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(b.storeTagged(rows("[A]x", 1, i, "ignored"), i % 2 == 0 ? "east" : "west"));
    }
    const BufferPage page = b.readBufferPage("east", 0, 2);
    ASSERT_EQ(page.records.size(), 2u);
    EXPECT_EQ(page.rowIds, (std::vector<std::int64_t>{1, 3}));
    EXPECT_EQ(page.firstRowId, 1);
    EXPECT_EQ(page.lastRowId, 3);
    EXPECT_EQ(page.records[0].connectionName, "east");

    // A row of another connection in the range is untouched.
    b.deadLetterBufferRows("east", 3, 4, "poison", 5);
    EXPECT_EQ(b.readBufferPage("east", 0, 10).rowIds, (std::vector<std::int64_t>{1, 5}));
    EXPECT_EQ(b.readBufferPage("west", 0, 10).rowIds, (std::vector<std::int64_t>{2, 4, 6}));
    const auto dead = b.readDeadLetters("east");
    ASSERT_EQ(dead.size(), 1u);
    EXPECT_EQ(dead[0].error, "poison");
    EXPECT_EQ(dead[0].attempts, 5);
    EXPECT_EQ(dead[0].record.timestamp, 2 * S);
    EXPECT_TRUE(b.readDeadLetters("west").empty());

    b.pruneBufferThroughRowid("west", 4);
    EXPECT_EQ(b.readBufferPage("west", 0, 10).rowIds, (std::vector<std::int64_t>{6}));
    EXPECT_EQ(b.queryAllForConnection("east", 0, 10 * S).size(), 2u);
    b.pruneRangeForConnection("east", 0);
    EXPECT_EQ(b.queryAllForConnection("east", 0, 10 * S).size(), 1u);

    // Dead letters expire by the time they failed.
    EXPECT_EQ(b.pruneExpiredBatch(std::int64_t{4102444800} * S, 100, true), 3u);
    EXPECT_TRUE(b.readDeadLetters("east").empty());
}

TEST(SqliteBackend, AdHocStatementsAreCheckedAndQueriesCannotWrite) {
    ScratchDir dir;
    SqliteBackend b((dir / "h.db").string());
    EXPECT_TRUE(b.runQuery("SELECT 1").empty());
    EXPECT_THROW(b.runNonQuery("DELETE FROM tag_history"), std::runtime_error);
    ASSERT_TRUE(b.connect());
    b.store(rows("[A]x", 4));

    const auto text = b.runQuery("  -- count\nSELECT COUNT(*) AS n, 1 AS v, 2 AS v FROM tag_history");
    ASSERT_EQ(text.size(), 1u);
    EXPECT_EQ(text[0].at("n"), "4");
    EXPECT_EQ(text[0].at("v"), "2");
    const auto typed = b.runQuery("SELECT :x AS a, :x AS b, NULL AS c, 1.5 AS d", {{"x", 7}});
    ASSERT_EQ(typed.size(), 1u);
    EXPECT_EQ(typed[0].at("a"), 7);
    EXPECT_TRUE(typed[0].at("c").is_null());
    EXPECT_EQ(typed[0].at("d"), 1.5);
    EXPECT_THROW(b.runQuery("SELECT :x", {{"x", nlohmann::json::array()}}), nlohmann::json::type_error);

    for (const char* refused : {"DROP TABLE tag_history", "(SELECT 1)"}) {
        EXPECT_THROW(b.runQuery(refused), std::runtime_error) << refused;
        EXPECT_THROW(b.runNonQuery(refused), std::runtime_error) << refused;
    }
    // A statement that starts with WITH but writes is refused by the database.
    EXPECT_THROW(b.runQuery("WITH d AS (SELECT 1) DELETE FROM tag_history"), std::runtime_error);
    EXPECT_EQ(b.runQuery("SELECT COUNT(*) AS n FROM tag_history")[0].at("n"), "4");

    EXPECT_EQ(b.runNonQuery("DELETE FROM tag_history WHERE timestamp <= :t", {{"t", 2}}), 2);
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
        threads.emplace_back([&, t] {
            try {
                for (int i = 0; i < 50; ++i) {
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
    EXPECT_EQ(b.queryRange("[A]t3", 0, 1000 * S, "").size(), 500u);
}

}  // namespace
