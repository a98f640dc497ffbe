/*
 * Exercises the audit log against real SQLite files: the schema and rows it leaves, how it filters
 * and purges them, how it reports refused writes, and when the completions of queued rows run.
 * Results are largely read back through the sqlite3 command-line tool or a second connection,
 * which see only what has been committed; the tool must therefore be installed. Some tests take
 * the write lock on a second connection so that rows pile up uncommitted, then commit and wait for
 * the completions to signal. Completions run on the logger's threads, so whatever they share with
 * the test body goes through a mutex, an atomic or a promise.
 */
#include "security/AuditLogger.h"

#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <condition_variable>
#include <future>
#include <memory>
#include <regex>
#include <set>
#include <mutex>
#include <thread>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "support/LogCapture.h"
#include "security/TestSupport.h"

using namespace arvane::security;
using kordo::testsupport::LogCapture;
using kordo_test::run;
using kordo_test::shellQuote;
using kordo_test::TempDir;

namespace {

// The temporary directory is a member, so each test starts without a database and the directory
// outlives every logger declared in a test body.
class AuditLoggerTest : public ::testing::Test {
protected:
    // Only names the path. The file appears when a logger or the sqlite3 tool first opens it,
    // which lets a test lay down an older table before any logger exists.
    std::string db() const { return (dir_.path() / "arvane_audit.db").string(); }
    // Runs SQL through the sqlite3 command-line tool, as an operator would.
    std::string sql(const std::string& statement) const {
        // Both arguments are quoted because the statements hold spaces, single quotes, parentheses
        // and pipes that the shell would otherwise interpret. The result is the tool's raw output,
        // so expected texts end in a newline and separate columns with a pipe.
        return run("sqlite3 " + shellQuote(db()) + " " + shellQuote(statement));
    }
    // Rows with chosen timestamps: user u<i % 3>, action A<i>.
    void seed(const std::vector<std::string>& timestamps) const {
        // One transaction makes the rows appear together. In an empty table ids follow the order
        // of the vector, not of the timestamps, so A0 gets id 1 even when its time is the latest.
        // Columns not named here take their defaults, and the table must already exist.
        std::string statement = "BEGIN;";
        for (std::size_t i = 0; i < timestamps.size(); ++i) {
            statement += "INSERT INTO audit_events (timestamp, username, action) VALUES ('" + timestamps[i] +
                         "', 'u" + std::to_string(i % 3) + "', 'A" + std::to_string(i) + "');";
        }
        sql(statement + "COMMIT;");
    }
    static std::vector<std::string> actions(const std::vector<AuditEntry>& entries) {
        std::vector<std::string> out;
        for (auto& e : entries) out.push_back(e.action);
        return out;
    }
    TempDir dir_;
};

TEST_F(AuditLoggerTest, RowsAreWrittenInTheDocumentedSchemaAndReadableWithSqlite3) {
    AuditLogger audit(db());
    audit.log("alice", "Admin", "TAG_WRITE", "[default]Tank/Level", "success", "127.0.0.1");
    audit.logChange("bob", "Operator", "TAG_WRITE", "[default]Pump", "pending", "10.0.0.2", "1", "2");

    EXPECT_EQ(sql("SELECT group_concat(name, ',') FROM pragma_table_info('audit_events');"),
              "id,timestamp,username,role,action,target,result,ip,old_value,new_value\n");
    EXPECT_EQ(sql("SELECT name FROM sqlite_master WHERE type='index' AND name LIKE 'idx_audit_%' ORDER BY name;"),
              "idx_audit_ts\nidx_audit_user\n");
    // WAL mode is stored in the database file, so a separate process sees what the logger chose.
    EXPECT_EQ(sql("PRAGMA journal_mode;"), "wal\n");

    const std::string rows = sql(
        "SELECT id, username, role, action, target, result, ip, old_value, new_value FROM audit_events ORDER BY id;");
    // The first row ends in two bare pipes because a plain log call leaves the old and new values
    // empty; the second fills both through logChange.
    EXPECT_EQ(rows,
              "1|alice|Admin|TAG_WRITE|[default]Tank/Level|success|127.0.0.1||\n"
              "2|bob|Operator|TAG_WRITE|[default]Pump|pending|10.0.0.2|1|2\n");
    const std::string stamp = sql("SELECT timestamp FROM audit_events WHERE id = 1;");
    // regex_match must cover the whole text, hence the newline in the pattern. The form has whole
    // seconds and a literal Z, which keeps text order equal to time order.
    EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\n)"))) << stamp;
    EXPECT_EQ(audit.writeFailures(), 0u);
}

// Covers two older layouts: a table that has old_value but lacks new_value, and one that lacks
// both. Opening the first one twice shows that a column added by one start does not trip the next.
TEST_F(AuditLoggerTest, OlderTablesGainTheValueColumnsOnce) {
    sql("CREATE TABLE audit_events (id INTEGER PRIMARY KEY AUTOINCREMENT, timestamp TEXT NOT NULL, "
        "username TEXT NOT NULL, role TEXT NOT NULL DEFAULT '', action TEXT NOT NULL, target TEXT NOT NULL "
        "DEFAULT '', result TEXT NOT NULL DEFAULT 'success', ip TEXT NOT NULL DEFAULT '', old_value TEXT NOT NULL "
        "DEFAULT '');"
        "INSERT INTO audit_events (timestamp, username, action, old_value) VALUES ('2024-01-01T00:00:00Z', 'x', "
        "'LOGIN', 'o');");
    { AuditLogger audit(db()); }
    { AuditLogger audit(db()); }
    EXPECT_EQ(sql("SELECT group_concat(name, ',') FROM pragma_table_info('audit_events');"),
              "id,timestamp,username,role,action,target,result,ip,old_value,new_value\n");
    // The row from before the upgrade keeps its old value "o" and reads an empty text, not NULL,
    // for the added column; with a NULL the concatenation would be NULL and print as an empty
    // line.
    EXPECT_EQ(sql("SELECT old_value || '|' || new_value FROM audit_events;"), "o|\n");

    // Both loggers above have been destroyed, so the path is free for the second layout.
    std::filesystem::remove(db());
    sql("CREATE TABLE audit_events (id INTEGER PRIMARY KEY AUTOINCREMENT, timestamp TEXT NOT NULL, "
        "username TEXT NOT NULL, role TEXT NOT NULL DEFAULT '', action TEXT NOT NULL, target TEXT NOT NULL "
        "DEFAULT '', result TEXT NOT NULL DEFAULT 'success', ip TEXT NOT NULL DEFAULT '');"
        "INSERT INTO audit_events (timestamp, username, action) VALUES ('2024-01-01T00:00:00Z', 'x', 'LOGIN');");
    AuditLogger audit(db());
    const auto entries = audit.query("", "", "", 10);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].oldValue, "");
    EXPECT_EQ(entries[0].newValue, "");
}

TEST_F(AuditLoggerTest, QueriesFilterInclusivelyNewestFirstWithBoundedLimits) {
    AuditLogger audit(db());
    seed({"2024-03-01T10:00:00Z", "2024-03-01T10:00:00Z", "2024-03-02T08:00:00Z", "2024-03-03T00:00:00Z"});

    struct Case {
        const char* what;
        std::string from, to, user;
        int limit;
        std::vector<std::string> expected;
    };
    // Bounds are compared as text. "2024-03-02" is a prefix of "2024-03-02T08:00:00Z" and sorts
    // before it, so as an upper bound it leaves A2 out and as a lower bound it lets A2 in.
    // 1709373600000 ms becomes 2024-03-02T10:00:00Z, after A2 but before A3. "-1" stays text and
    // sorts below "2024", so all rows pass; sixteen digits starting with 1 also sort below, so as
    // an upper bound nothing passes. User u0 owns A0 and A3 because seed numbers users by i % 3.
    const Case cases[] = {
        {"all, newest id first", "", "", "", 50, {"A3", "A2", "A1", "A0"}},
        {"limit", "", "", "", 2, {"A3", "A2"}},
        {"both bounds inclusive", "2024-03-01T10:00:00Z", "2024-03-02T08:00:00Z", "", 50, {"A2", "A1", "A0"}},
        {"date-only upper bound excludes that day", "", "2024-03-02", "", 50, {"A1", "A0"}},
        {"date-only lower bound includes that day", "2024-03-02", "", "", 50, {"A3", "A2"}},
        {"exact user", "", "", "u0", 50, {"A3", "A0"}},
        {"user compared with case", "", "", "U0", 50, {}},
        {"digits are epoch milliseconds", "0", "1709373600000", "", 50, {"A2", "A1", "A0"}},
        {"a negative number is literal text", "-1", "", "", 50, {"A3", "A2", "A1", "A0"}},
        {"16 digits are literal text", "", "1000000000000000", "", 50, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(actions(audit.query(c.from, c.to, c.user, c.limit)), c.expected) << c.what;
}

TEST_F(AuditLoggerTest, ALimitOfZeroOrBelowMeansTheDefaultAndLargeLimitsAreCapped) {
    AuditLogger audit(db());
    // 5100 rows is more than the 5000 cap, so the size checked below comes from the cap and not
    // from running out of rows.
    sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5100) "
        "INSERT INTO audit_events (timestamp, username, action) SELECT '2024-01-01T00:00:00Z', 'u', 'A' || i FROM n;");
    EXPECT_EQ(audit.query("", "", "", 0).size(), static_cast<std::size_t>(kAuditQueryDefaultLimit));
    EXPECT_EQ(audit.query("", "", "", -1).size(), static_cast<std::size_t>(kAuditQueryDefaultLimit));
    EXPECT_EQ(audit.query("", "", "", 100000).size(), 5000u);
    // All rows share one timestamp, so only the id can order them; a limited query must keep the
    // newest rows and not the first ones inserted.
    EXPECT_EQ(audit.query("", "", "", 0).front().action, "A5100");
}

TEST_F(AuditLoggerTest, PurgeDeletesWholeOlderSecondsInBatchesOldestFirst) {
    using namespace std::chrono;
    AuditLogger audit(db());
    seed({"2024-01-01T00:00:03Z", "2024-01-01T00:00:01Z", "2024-01-01T00:00:02Z", "2024-01-01T00:00:05Z",
          "2024-01-01T00:00:05Z"});
    // 2024-01-01T00:00:05.900Z: the cutoff is cut to its second, so that second stays.
    const system_clock::time_point cutoff{milliseconds(1704067205900)};
    // Rows before 00:00:05 are A1 (:01), A2 (:02) and A0 (:03). A batch size of 0 deletes nothing.
    // A batch of 2 takes A1 and A2, leaving A0 although it has the lowest id, since age is judged
    // by timestamp. The next batch finds only A0, and the one after returns 0, which tells a
    // caller looping over batches that it is done. A3 and A4 stay because they lie in the cutoff's
    // own second.
    EXPECT_EQ(audit.purgeOlderThan(cutoff, 0), 0);
    EXPECT_EQ(audit.purgeOlderThan(cutoff, 2), 2);
    EXPECT_EQ(actions(audit.query("", "", "", 50)), (std::vector<std::string>{"A4", "A3", "A0"}));
    EXPECT_EQ(audit.purgeOlderThan(cutoff, 2), 1);
    EXPECT_EQ(audit.purgeOlderThan(cutoff, 2), 0);
    EXPECT_EQ(actions(audit.query("", "", "", 50)), (std::vector<std::string>{"A4", "A3"}));
}

TEST_F(AuditLoggerTest, TimestampTextsAreUtcWholeSeconds) {
    EXPECT_EQ(formatUtcMillis(0), "1970-01-01T00:00:00Z");
    // Negative times round down, not towards zero: one millisecond before the epoch belongs to the
    // last second of 1969.
    EXPECT_EQ(formatUtcMillis(-1), "1969-12-31T23:59:59Z");
    EXPECT_EQ(formatUtcMillis(1704067205999), "2024-01-01T00:00:05Z");
    EXPECT_EQ(normaliseTimeBound("1704067205999"), "2024-01-01T00:00:05Z");
    // An empty bound stays empty, which query takes as no bound, and text that is not all digits
    // passes through unchanged.
    EXPECT_EQ(normaliseTimeBound(""), "");
    EXPECT_EQ(normaliseTimeBound("12.5"), "12.5");
}

TEST_F(AuditLoggerTest, AWriteTheDatabaseRefusesIsCountedAndLoggedNotThrown) {
    AuditLogger audit(db());
    audit.log("a", "Admin", "LOGIN", "", "success", "");
    // The table is dropped by another process while the logger stays open, so the logger meets the
    // loss only at its next write.
    sql("DROP TABLE audit_events;");
    LogCapture capture;
    audit.log("a", "Admin", "SYSTEM_SHUTDOWN", "", "success", "");
    audit.logChange("a", "Admin", "TAG_WRITE", "t", "success", "", "1", "2");
    // Both calls return normally, and their failures are already counted and logged at that point:
    // log and logChange do not return before the outcome of their row is known.
    EXPECT_EQ(audit.writeFailures(), 2u);
    const auto lines = capture.matching("[AuditLogger] failed to write ");
    ASSERT_EQ(lines.size(), 2u);
    // rfind with position 0 is a prefix test. The message names the lost event, so the gap can be
    // placed even though the row itself is missing.
    EXPECT_EQ(lines[0].rfind("error|[AuditLogger] failed to write event 'SYSTEM_SHUTDOWN': ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("no such table"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("(1 audit write(s) have failed since start; the audit trail has a gap)"),
              std::string::npos);
    EXPECT_EQ(lines[1].rfind("error|[AuditLogger] failed to write tag-write event 'TAG_WRITE': ", 0), 0u);

    // Reading and purging follow the same rule as writing: the error goes to the log, and the
    // caller gets an empty list or a count of 0.
    EXPECT_TRUE(audit.query("", "", "", 10).empty());
    EXPECT_EQ(capture.matching("[AuditLogger] query failed: ").size(), 1u);
    EXPECT_EQ(audit.purgeOlderThan(std::chrono::system_clock::now(), 10), 0);
    EXPECT_EQ(capture.matching("[AuditLogger] retention prune failed: ").size(), 1u);

    // The failure count belongs to the logger object and is not kept in the database, so a new
    // logger starts from zero.
    AuditLogger reopened(db());
    EXPECT_EQ(reopened.writeFailures(), 0u);
}

TEST_F(AuditLoggerTest, AWriteWaitsForAnotherConnectionInsteadOfFailing) {
    AuditLogger audit(db());
    SQLite::Database other(db(), SQLite::OPEN_READWRITE);
    std::mutex m;
    std::condition_variable cv;
    bool locked = false;
    std::thread holder([&] {
        // BEGIN IMMEDIATE takes the write lock at once; a plain BEGIN would take it only at the
        // first write.
        other.exec("BEGIN IMMEDIATE");
        other.exec("INSERT INTO audit_events (timestamp, username, action) VALUES ('t', 'other', 'HOLD')");
        {
            std::lock_guard lock(m);
            locked = true;
        }
        cv.notify_one();
        // The lock is held for 300 ms, long enough for the log call below to run into it.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        other.exec("COMMIT");
    });
    {
        std::unique_lock lock(m);
        // Waits until the other connection really has the lock, or the log call could slip in
        // first and prove nothing. The predicate also covers a notify sent before this wait began.
        cv.wait(lock, [&] { return locked; });
    }
    audit.log("alice", "Admin", "LOGIN", "", "success", "");
    holder.join();
    EXPECT_EQ(audit.writeFailures(), 0u);
    // HOLD was inserted first and has the lower id, while its timestamp "t" sorts after any text
    // that starts with a digit. LOGIN in front therefore shows that queries order by id, not by
    // timestamp.
    EXPECT_EQ(actions(audit.query("", "", "", 10)), (std::vector<std::string>{"LOGIN", "HOLD"}));
}

TEST_F(AuditLoggerTest, AnAsyncRowCompletesOnlyOnceItIsCommittedAndTheCallerDoesNotWait) {
    // The logger is created before the lock is taken, so that preparing the table is not itself
    // blocked by it.
    auto audit = std::make_unique<AuditLogger>(db());
    // Another connection holds the write lock, so no commit can happen yet.
    SQLite::Database other(db(), SQLite::OPEN_READWRITE);
    other.exec("BEGIN IMMEDIATE");

    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> seenAtCompletion;
    int completed = 0;
    // Opens a connection of its own for each count, so it sees committed rows only and can be
    // called from whichever thread runs the completion.
    const auto rowsOnDisk = [this] {
        SQLite::Database reader(db(), SQLite::OPEN_READONLY);
        return reader.execAndGet("SELECT count(*) FROM audit_events").getString();
    };
    // Were a call to wait for its commit, this thread would never reach the
    // COMMIT below before the busy timeout, and the rows would fail.
    for (int i = 0; i < 20; ++i) {
        audit->logChangeAsync("alice", "Admin", "TAG_WRITE", "t" + std::to_string(i), "success", "", "0",
                              std::to_string(i), [&, rowsOnDisk](bool committed) {
                                  // Counted first thing in the completion, before waiting for the
                                  // mutex, so that the number reflects the moment the completion
                                  // ran.
                                  const std::string rows = rowsOnDisk();
                                  std::lock_guard lock(m);
                                  seenAtCompletion.push_back(committed ? rows : "failed");
                                  ++completed;
                                  cv.notify_all();
                              });
    }
    // Leaves time for a completion that wrongly ran before its commit to show itself; the check
    // after it would otherwise pass merely by being early.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    {
        std::lock_guard lock(m);
        EXPECT_EQ(completed, 0) << "a completion ran before its row could be committed";
    }
    other.exec("COMMIT");
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return completed == 20; }));
    }
    // Completions run in call order, each after its own row (and those
    // before it) reached the file.
    for (std::size_t i = 0; i < seenAtCompletion.size(); ++i)
        EXPECT_GE(std::stoi(seenAtCompletion[i]), static_cast<int>(i) + 1) << i;
    // Adding 0 turns the text column into numbers. Compared as text, the maximum of "0" to "19"
    // would be "9".
    EXPECT_EQ(sql("SELECT count(*), min(new_value + 0), max(new_value + 0) FROM audit_events;"), "20|0|19\n");
    EXPECT_EQ(audit->writeFailures(), 0u);
}

// Rows queued behind a held write lock go in one commit, a large one in
// multi-row statements and single rows with its completions on the
// completion thread; each row must land whole in its own columns, complete in
// call order, and a row the database refuses must cost only itself.
TEST_F(AuditLoggerTest, AGroupOfMixedRowsKeepsEveryColumnAndOrderAndARefusedRowCostsOnlyItself) {
    struct Case {
        const char* name;
        int rows;
        int refused;  // index of the row a trigger refuses, or -1
    };
    const Case cases[] = {{"three runs and a tail", 63, -1},
                          {"four runs and a tail", 70, -1},
                          {"refused in a run", 70, 20},
                          {"refused in the tail", 70, 68}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh directory for each case, so ids, triggers and failure counts do not carry over;
        // the fixture's database is not used here.
        TempDir dir;
        const std::string path = (dir.path() / "arvane_audit.db").string();
        AuditLogger audit(path);
        const auto query = [&](const std::string& statement) {
            return run("sqlite3 " + shellQuote(path) + " " + shellQuote(statement));
        };
        // The trigger must be in place before the write lock is taken below, since creating it is
        // a write too. ABORT undoes the whole INSERT statement that met the refused row, so the
        // other rows of a multi-row statement go with it and must still end up in the table.
        if (c.refused >= 0)
            query("CREATE TRIGGER refuse BEFORE INSERT ON audit_events WHEN NEW.target = 't" +
                  std::to_string(c.refused) + "' BEGIN SELECT RAISE(ABORT, 'refused'); END;");
        SQLite::Database other(path, SQLite::OPEN_READWRITE);
        other.exec("BEGIN IMMEDIATE");
        std::mutex m;
        std::condition_variable cv;
        std::vector<int> order;
        // vector<bool> packs several elements into one word, so even writes to different rows
        // would collide without the mutex.
        std::vector<bool> outcomes(static_cast<std::size_t>(c.rows));
        for (int i = 0; i < c.rows; ++i) {
            const std::string n = std::to_string(i);
            auto done = [&, i](bool ok) {
                std::lock_guard lock(m);
                order.push_back(i);
                outcomes[static_cast<std::size_t>(i)] = ok;
                cv.notify_all();
            };
            // Every third row is a plain event without values, so the two kinds alternate within
            // one group. Each text carries the row number and nearly every column its own prefix,
            // so a value bound to the wrong column or row shows up. The quote in the new value
            // would break a statement that pasted it in unescaped.
            if (i % 3 == 0)
                audit.logAsync("u" + n, "Operator", "LOGIN", "t" + n, "success", "10.0.0." + n, done);
            else
                audit.logChangeAsync("u" + n, "Admin", "TAG_WRITE", "t" + n, "failure", "ip" + n, "old" + n,
                                     "new'" + n, done);
        }
        // The lock is still held here, so all rows of the case are queued before the first can
        // commit.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        other.exec("COMMIT");
        {
            std::unique_lock lock(m);
            ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return order.size() == outcomes.size(); }));
        }
        std::string expected;
        for (int i = 0; i < c.rows; ++i) {
            // The refused row completes as well, in its own place: with row 20 refused, order[20]
            // is still 20 and only its outcome is false.
            EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
            EXPECT_EQ(outcomes[static_cast<std::size_t>(i)], i != c.refused) << i;
            if (i == c.refused) continue;
            const std::string n = std::to_string(i);
            expected += i % 3 == 0 ? "u" + n + "|Operator|LOGIN|t" + n + "|success|10.0.0." + n + "||\n"
                                   : "u" + n + "|Admin|TAG_WRITE|t" + n + "|failure|ip" + n + "|old" + n + "|new'" +
                                         n + "\n";
        }
        EXPECT_EQ(query("SELECT username, role, action, target, result, ip, old_value, new_value FROM audit_events "
                        "ORDER BY id;"),
                  expected);
        // One refused row counts as one failure, even if the statement that met it carried many
        // rows.
        EXPECT_EQ(audit.writeFailures(), c.refused >= 0 ? 1u : 0u);
    }
}

// Costly completions (a reply each) move from the writer to the completion
// thread once measured, and cheap ones back: across the switches every row
// still completes once, in call order.
TEST_F(AuditLoggerTest, CompletionsKeepCallOrderWhileTheyMoveBetweenTheWriterAndTheCompletionThread) {
    AuditLogger audit(db());
    std::mutex m;
    std::condition_variable cv;
    std::vector<int> order;
    std::set<std::thread::id> threads;
    constexpr int kRows = 120;
    // At most four rows in flight: switches still happen with rows waiting,
    // and a writer slowed by a busy machine never gathers a group large enough
    // to be handed over before any cost is measured.
    constexpr int kInFlight = 4;
    for (int i = 0; i < kRows; ++i) {
        if (i >= kInFlight) {
            // Before row i goes out, at least i - 3 rows must have completed. Row 4, for example,
            // waits for the first completion, which leaves at most rows 1 to 4 in flight.
            std::unique_lock lock(m);
            ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10),
                                    [&] { return order.size() >= static_cast<std::size_t>(i - kInFlight + 1); }));
        }
        // Slow in bursts: rows 20-59 and 90-109 take 300 µs each.
        const bool slow = (i >= 20 && i < 60) || (i >= 90 && i < 110);
        audit.logAsync("u", "Admin", "A" + std::to_string(i), "", "success", "", [&, i, slow](bool ok) {
            // Sleeps before taking the mutex, so the cost falls on the thread that runs the
            // completion and does not block the test body.
            if (slow) std::this_thread::sleep_for(std::chrono::microseconds(300));
            std::lock_guard lock(m);
            // A failed row is recorded as -1, which matches no index, so the order check below
            // catches failures too.
            order.push_back(ok ? i : -1);
            threads.insert(std::this_thread::get_id());
            cv.notify_all();
        });
    }
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return order.size() == kRows; }));
    for (int i = 0; i < kRows; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
    // Two distinct ids mean that both the writer and the completion thread ran completions; a
    // single id would mean that no switch took place.
    EXPECT_EQ(threads.size(), 2u) << "the costly completions should have left the writer";
}

TEST_F(AuditLoggerTest, QueuedRowsAreWrittenOnCloseAndRefusedRowsCompleteAsFailures) {
    std::atomic<int> committed{0};
    {
        AuditLogger audit(db());
        for (int i = 0; i < 50; ++i)
            audit.logAsync("u", "Admin", "A" + std::to_string(i), "", "success", "",
                           [&](bool ok) { committed += ok ? 1 : 0; });
    }
    // No wait is needed: closing the logger writes the queued rows and runs their completions
    // before the destructor returns.
    EXPECT_EQ(committed.load(), 50);
    EXPECT_EQ(sql("SELECT count(*) FROM audit_events;"), "50\n");

    AuditLogger audit(db());
    sql("DROP TABLE audit_events;");
    LogCapture capture;
    std::promise<bool> result;
    audit.logAsync("u", "Admin", "LOGIN", "", "success", "", [&](bool ok) { result.set_value(ok); });
    // The future may be taken after the completion has already run, since the promise keeps the
    // value until then.
    auto outcome = result.get_future();
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(outcome.get());
    // Read as soon as the completion has answered, so the failure must be counted and logged
    // before the completion is called.
    EXPECT_EQ(audit.writeFailures(), 1u);
    EXPECT_EQ(capture.matching("[AuditLogger] failed to write event 'LOGIN': ").size(), 1u);
}

TEST_F(AuditLoggerTest, ARowLoggedAsTheWriterEndsIsAnsweredAndNeverLeftWaiting) {
    // Completions that still run while the logger closes log one row more;
    // those come in before or after the writer has ended, and each of them
    // must be answered (committed, or refused as a failure), never stranded.
    for (int round = 0; round < 20; ++round) {
        std::atomic<int> late{0};
        std::atomic<int> answered{0};
        auto audit = std::make_unique<AuditLogger>(db());
        // unique_ptr::reset clears its pointer before it deletes the object, so a completion that
        // runs during the close would find audit empty. The raw pointer stays usable while the
        // destructor is still running completions.
        AuditLogger* const raw = audit.get();
        for (int i = 0; i < 200; ++i)
            audit->logAsync("u", "Admin", "A", "", "success", "", [&, raw](bool) {
                // Counted before the late row is logged, so a row that is never answered leaves
                // answered behind late.
                ++late;
                raw->logAsync("u", "Admin", "LATE", "", "success", "", [&](bool) { ++answered; });
            });
        audit.reset();
        // Both counts are final here, because no completion runs once the destructor has returned.
        // How many late rows there are differs between rounds; only equality matters.
        ASSERT_EQ(answered.load(), late.load()) << "round " << round;
    }
}

TEST_F(AuditLoggerTest, ARowRefusedForAFullDiskSaysSoToItsCompletion) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    const auto folder = dir_.path() / "small";
    std::filesystem::create_directories(folder);
    if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=2m") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
    // Declared before the logger's scope, so it runs after the logger has closed its files, and
    // also when an assertion leaves the test early. It runs before the fixture removes its
    // directory, which contains the mount point.
    struct Unmount {
        std::filesystem::path path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{folder};
    std::promise<std::pair<bool, AuditLogger::WriteFailure>> outcome;
    {
        AuditLogger audit((folder / "arvane_audit.db").string());
        // Creates the database and commits one row while there is still room, so the later failure
        // comes from a write and not from opening.
        audit.log("u", "Admin", "BEFORE", "", "success", "");
        // Every byte taken, as a full data volume.
        if (std::FILE* out = std::fopen((folder / "filler").c_str(), "wb")) {
            const std::string block(1 << 16, 'x');
            // Writes 64 KiB blocks until one comes back short; with 2 MiB in total that takes at
            // most 32 rounds.
            while (std::fwrite(block.data(), 1, block.size(), out) == block.size()) {
            }
            std::fclose(out);
        }
        // A 64 KiB target cannot fit into space left over in pages the database already has, so
        // the insert has to ask the full file system for more.
        audit.logAsync("u", "Admin", "LOGIN", std::string(64 * 1024, 't'), "success", "", [&](bool committed) {
            // The failure is fetched inside the completion because it is available only there, as
            // the checks at the end of the test show.
            outcome.set_value({committed, AuditLogger::failureOfCompletion()});
        });
        auto future = outcome.get_future();
        ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        const auto [committed, failure] = future.get();
        EXPECT_FALSE(committed);
        EXPECT_TRUE(failure.storageFull) << failure.reason;
        EXPECT_FALSE(failure.reason.empty());
    }
    // Outside a completion there is nothing to report.
    EXPECT_FALSE(AuditLogger::failureOfCompletion().storageFull);
    EXPECT_TRUE(AuditLogger::failureOfCompletion().reason.empty());
}

TEST_F(AuditLoggerTest, ACompletionMayLogAnotherRowWithoutDeadlocking) {
    AuditLogger audit(db());
    std::promise<void> second;
    audit.logAsync("u", "Admin", "FIRST", "", "success", "", [&](bool) {
        // A blocking log call made from inside a completion. If the row could be committed only by
        // the thread now running this completion, the call would wait for itself, and the
        // ten-second wait below would expire.
        audit.log("u", "Admin", "SECOND", "", "success", "");
        audit.logAsync("u", "Admin", "THIRD", "", "success", "", [&](bool) { second.set_value(); });
    });
    // Waits for the last of the three rows, so the query sees them all and the promise is not
    // destroyed while a completion may still set it.
    ASSERT_EQ(second.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // SECOND comes before THIRD in the table because the blocking call returns only after its row
    // is committed, and THIRD is queued after that.
    EXPECT_EQ(actions(audit.query("", "", "", 10)), (std::vector<std::string>{"THIRD", "SECOND", "FIRST"}));
}

}  // namespace
