// The probes on a real SQLite file: they plan and describe, never create,
// never write, and stop planning at their time limit.

#include <filesystem>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "ai/validation/DatabaseProbes.h"
#include "historian/DatabaseConnectionRegistry.h"
#include "historian/SqliteBackend.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace arvane::ai::validation {
namespace {

// Gives each test its own SQLite file with one table and one row, so a statement that really ran
// would show in the row count.
class DatabaseProbesTest : public ::testing::Test {
protected:
    DatabaseProbesTest() {
        // The connection closes when the constructor ends, so no handle of the fixture holds the
        // file while a probe works on it.
        SQLite::Database db(path_, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db.exec("CREATE TABLE samples (tag TEXT, t INTEGER, v REAL); INSERT INTO samples VALUES ('a', 1, 2.0)");
    }
    // Opens a fresh read-only connection each time, so it counts what is in the file and cannot
    // change it.
    std::int64_t rows() const {
        SQLite::Database db(path_, SQLite::OPEN_READONLY);
        return db.execAndGet("SELECT count(*) FROM samples").getInt64();
    }

    // Must stay above path_, which is initialised from it. Members are built in the order they are
    // declared.
    kordo::testsupport::TempDir dir_{"ai-probes"};
    std::string path_ = dir_.file("history.db");
};

TEST_F(DatabaseProbesTest, ThePlanIsAskedForButTheStatementNeverRuns) {
    const auto probe = makeSqliteExplainProbe(path_, 2000);
    const auto planned = probe("", "SELECT a.tag FROM samples a JOIN samples b ON a.t = b.t");
    EXPECT_TRUE(planned.probed);
    EXPECT_TRUE(planned.ok) << planned.message;

    // Even a text that slipped past the statement rules changes nothing.
    const auto write = probe("default", "DELETE FROM samples");
    // Whether the plan of a DELETE counts as ok is left open here. What matters is that the row is
    // still there.
    EXPECT_TRUE(write.probed);
    EXPECT_EQ(rows(), 1);

    const auto missing = probe("", "SELECT nope FROM samples");
    EXPECT_TRUE(missing.probed);
    EXPECT_FALSE(missing.ok);
    // SQLite's own wording is passed on, so the reader learns which column is wrong.
    EXPECT_EQ(missing.message, "no such column: nope");

    // Only the historian's own file is probed.
    for (const std::string other : {"reports", "DEFAULT"}) {
        // The name is compared with case, so "DEFAULT" is as foreign as "reports". A skipped
        // database gives no message, which sets it apart from a failed probe.
        const auto skipped = probe(other, "SELECT 1");
        EXPECT_FALSE(skipped.probed);
        EXPECT_TRUE(skipped.message.empty());
    }
    EXPECT_FALSE(makeSqliteExplainProbe("", 2000)("", "SELECT 1").probed);
}

TEST_F(DatabaseProbesTest, AMissingFileIsReportedAndNeverCreated) {
    const std::string absent = dir_.file("absent.db");
    const auto answer = makeSqliteExplainProbe(absent, 2000)("", "SELECT 1");
    EXPECT_FALSE(answer.probed);
    EXPECT_FALSE(answer.ok);
    // Unlike a skipped database, a file that cannot be opened comes with a message.
    EXPECT_FALSE(answer.message.empty());
    EXPECT_FALSE(makeSqliteSchemaProbe(absent)(""));
    // Checked after both probes, because opening with SQLite's create flag would have left an
    // empty file behind.
    EXPECT_FALSE(std::filesystem::exists(absent));
}

TEST_F(DatabaseProbesTest, PlanningPastTheTimeLimitIsRefused) {
    // Several plan rows: the limit is checked between them.
    const auto answer = makeSqliteExplainProbe(path_, 0)(
        "", "SELECT a.tag FROM samples a JOIN samples b ON a.t = b.t JOIN samples c ON c.v = b.v");
    // A limit of 0 is already used up at the first check. The statement still counts as probed, so
    // the refusal is a verdict on the query and not a skip.
    EXPECT_TRUE(answer.probed);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.message, "The query plan took too long to produce.");
}

TEST_F(DatabaseProbesTest, TheSchemaIsDescribedForTheHistorianOnly) {
    // Has to exist before the probes run, so that the count at the end covers both the described
    // and the skipped database.
    kordo::testsupport::LogCapture log;
    const auto probe = makeSqliteSchemaProbe(path_);
    const auto schema = probe("default");
    ASSERT_TRUE(schema);
    // Comparing parsed JSON ignores key order and spacing, but the order of tables and columns
    // still has to match.
    EXPECT_EQ(*schema, nlohmann::json::parse(R"({"database":"default","tables":[{"name":"samples","kind":"table",
        "columns":[{"name":"tag","type":"TEXT"},{"name":"t","type":"INTEGER"},{"name":"v","type":"REAL"}]}]})"));
    EXPECT_FALSE(probe("reports"));
    EXPECT_EQ(log.count("Schema probe"), 0u);
}

TEST_F(DatabaseProbesTest, ANamedSqliteConnectionPlansOnItsOwnFile) {
    historian::DatabaseConnectionRegistry registry(std::make_unique<historian::SqliteBackend>(dir_.file("buffer.db")), 100);
    // The registry takes ownership of the backend, and "local" is the name the probe looks up.
    ASSERT_TRUE(registry.addConnection("local", std::make_unique<historian::SqliteBackend>(dir_.file("local.db"))));
    // The test never creates tag_history itself, so the plan below succeeds only once the backend
    // has set up its own tables.
    registry.start();
    // The probe works through a plain pointer, so the registry must outlive it. Declaring the
    // registry first ensures that.
    const auto probe = makeConnectionExplainProbe(&registry, 2000);
    // The :path parameter stays unbound, as a plan needs no value for it.
    const auto planned = probe("local", "SELECT tag_path FROM tag_history WHERE tag_path = :path");
    EXPECT_TRUE(planned.probed);
    EXPECT_TRUE(planned.ok) << planned.message;
    const auto missing = probe("local", "SELECT v FROM samples");
    EXPECT_TRUE(missing.probed);
    // The table samples exists only in history.db, so this error shows that the probe looked in
    // local.db.
    EXPECT_EQ(missing.message, "no such table: samples");
    EXPECT_FALSE(probe("local", "DELETE FROM tag_history").ok);
    // The historian's own name never reaches the connections.
    EXPECT_FALSE(probe("default", "SELECT 1").probed);
    // Comes after the last use of the probe, which needs the connections running.
    registry.stop();
}

}  // namespace
}  // namespace arvane::ai::validation
