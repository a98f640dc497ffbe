/*
 * Checks how QueryExecutor guards, rewrites and runs SQL. The static helpers, which check a
 * statement, add a row limit and list the parameter names, are tested on text alone. Execution is
 * tested on a small SQLite file that is filled through a writable handle and then opened
 * read-only.
 */
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>

#include "reporting/QueryExecutor.h"
#include "support/TempDir.h"

using namespace arvane::reporting;
using nlohmann::json;

namespace {

// Members are built in the order they are declared: the directory has to exist before the path is
// taken from it. The writable handle closes at the end of the constructor.
struct Db {
    kordo::testsupport::TempDir dir{"report-query"};
    std::string path = dir.file("history.db");
    Db() {
        SQLite::Database db(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db.exec("CREATE TABLE t (id INTEGER, name TEXT, v REAL, b BLOB, created_at TEXT)");
        db.exec("INSERT INTO t VALUES (1, 'a;b', 1.5, x'00', '2024'), (2, 'c', NULL, x'010203', '2025'), (3, 'd', 3.0, x'', '2026')");
    }
};

// Turns acceptance into an empty string, so the table can compare both outcomes alike. Exceptions
// of other types pass through.
std::string refusal(const std::string& sql) {
    try {
        QueryExecutor::checkStatement(sql);
    } catch (const InvalidQueryError& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(QueryExecutor, StatementGuardTable) {
    struct Case {
        const char* sql;
        const char* expected;
    };
    // Keywords count as whole words outside quotes: created_at does not hit CREATE and a quoted
    // 'delete' passes, yet the harmless function replace() is refused. A semicolon is allowed only
    // when nothing but blanks follows.
    const Case cases[] = {
        {"select * from t", ""},
        {"  /* c */ -- line\n SELECT 1", ""},
        {"SELECT*FROM t", ""},
        {"WITH x AS (SELECT 1) SELECT * FROM x", "QueryExecutor: only SELECT statements are allowed"},
        {"SELECTED", "QueryExecutor: malformed SELECT keyword"},
        {"   ", "QueryExecutor: empty SQL"},
        {"SELECT 1; DROP TABLE t", "QueryExecutor: statement chaining (;) not allowed"},
        {"SELECT 1 ;  ", ""},
        {"SELECT ';' , \";\" FROM t", ""},
        {"SELECT replace(name,'a','b') FROM t", "QueryExecutor: blocked keyword 'REPLACE'"},
        {"SELECT \"replace\", 'delete' FROM t", ""},
        {"SELECT created_at FROM t", ""},
        {"SELECT 1 FROM t WHERE 0 OR 1 VACUUM", "QueryExecutor: blocked keyword 'VACUUM'"},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal(c.sql), c.expected) << c.sql;
}

TEST(QueryExecutor, RowLimitAndParameterNames) {
    // The clause goes in front of a closing semicolon.
    EXPECT_EQ(QueryExecutor::applyRowLimit("SELECT 1 ;", 50000), "SELECT 1 LIMIT 50000;");
    EXPECT_EQ(QueryExecutor::applyRowLimit("SELECT 1 LIMIT 3", 50000), "SELECT 1 LIMIT 3");
    // LIMIT inside a string literal does not count as a limit.
    EXPECT_EQ(QueryExecutor::applyRowLimit("SELECT 'LIMIT'", 7), "SELECT 'LIMIT' LIMIT 7");
    // A trailing line comment must not swallow the clause.
    EXPECT_EQ(QueryExecutor::applyRowLimit("SELECT 1 -- note", 7), "SELECT 1 -- note\nLIMIT 7");
    // Each name is listed once, in order of first use; those in strings and comments are left out.
    EXPECT_EQ(QueryExecutor::parameterNames("SELECT :a, ':x', :b /* :y */, :a"), (std::vector<std::string>{"a", "b"}));
}

TEST(QueryExecutor, RunsReadOnlyWithTypedCellsAndCapsWhileStepping) {
    Db db;
    const auto conn = openReadOnlyDatabase(db.path);
    QueryExecutor exec(*conn);
    // A parameter that the statement does not use is ignored, not refused.
    const auto rows = exec.execute({"SELECT id, name, v, b FROM t WHERE id >= :min ORDER BY id", {{"min", 1}, {"unused", "x"}}, 50000});
    ASSERT_EQ(rows.size(), 3u);
    // Blobs come back as base64: the single byte 00 is "AA==", 01 02 03 is "AQID", and an empty
    // blob is an empty string, not null.
    EXPECT_EQ(rows[0], (json{{"id", 1}, {"name", "a;b"}, {"v", 1.5}, {"b", "AA=="}}));
    EXPECT_TRUE(rows[1]["v"].is_null());
    EXPECT_EQ(rows[1]["b"], "AQID");
    EXPECT_EQ(rows[2]["b"], "");
    // A statement with its own LIMIT still yields at most the cap.
    EXPECT_EQ(exec.execute({"SELECT id FROM t LIMIT 100", {}, 2}).size(), 2u);
    try {
        exec.execute({"SELECT :missing", {}, 10});
        FAIL();
    } catch (const InvalidQueryError& e) {
        EXPECT_STREQ(e.what(), "QueryExecutor: missing value for parameter ':missing'");
    }
    // An array has no SQL value it could be bound as.
    EXPECT_THROW(exec.execute({"SELECT :p", {{"p", json::array()}}, 10}), InvalidQueryError);
}

TEST(QueryExecutor, ConnectionsOpenReadOnly) {
    Db db;
    const auto conn = openReadOnlyDatabase(db.path);
    EXPECT_THROW(conn->exec("DELETE FROM t"), std::exception);
    // Opening must fail and not create an empty database, as a writable open could.
    EXPECT_THROW(openReadOnlyDatabase(db.dir.file("missing.db")), std::exception);
}
