#include "security/WalWriteBatching.h"

#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "security/TestSupport.h"

using namespace arvane::security;
using kordo_test::TempDir;

namespace {

const int kOpen = SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE;

// Commits of one row, of a few pages, and of more than one batch of frames
// (a 64 KB batch holds fifteen 4 KB frames; 40 rows of 3 KB take about 30).
void writeCommits(SQLite::Database& db, int commits) {
    SQLite::Statement insert(db, "INSERT INTO t (n, body) VALUES (?, ?)");
    int n = db.execAndGet("SELECT coalesce(max(n), 0) FROM t").getInt();
    for (int c = 0; c < commits; ++c) {
        const int rows = c % 3 == 0 ? 1 : c % 3 == 1 ? 5 : 40;
        SQLite::Transaction transaction(db);
        for (int r = 0; r < rows; ++r) {
            insert.bind(1, ++n);
            insert.bind(2, std::string(static_cast<std::size_t>(1000 + (n % 7) * 300), static_cast<char>('a' + n % 26)));
            insert.exec();
            insert.reset();
        }
        transaction.commit();
    }
}

int rowsFor(int commits) {
    int rows = 0;
    for (int c = 0; c < commits; ++c) rows += c % 3 == 0 ? 1 : c % 3 == 1 ? 5 : 40;
    return rows;
}

// What another connection, on the default VFS, finds in the file.
std::pair<int, std::string> readBack(const std::string& path) {
    SQLite::Database db(path, SQLite::OPEN_READONLY);
    const int rows = db.execAndGet("SELECT count(*) FROM t WHERE length(body) = 1000 + (n % 7) * 300").getInt();
    return {rows, db.execAndGet("PRAGMA integrity_check").getString()};
}

// A process that dies right after its commits leaves every committed row in
// the log, whatever the synchronous mode: no committed frame is left behind
// in the batch, where the process's death would take it.
TEST(WalWriteBatching, EveryCommittedRowOutlivesAProcessThatDiesAfterItsCommitInEverySyncMode) {
    ASSERT_NE(walWriteBatchingVfs(), nullptr);
    for (const char* mode : {"OFF", "NORMAL", "FULL"}) {
        SCOPED_TRACE(mode);
        TempDir dir;
        const std::string path = (dir.path() / "log.db").string();
        constexpr int kCommits = 30;
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            try {
                SQLite::Database db(path.c_str(), kOpen, 0, walWriteBatchingVfs());
                db.exec("PRAGMA journal_mode=WAL");
                db.exec(std::string("PRAGMA synchronous=") + mode);
                db.exec("CREATE TABLE t (n INTEGER PRIMARY KEY, body TEXT NOT NULL)");
                writeCommits(db, kCommits);
                // With the connection open: no close, no checkpoint, as if killed.
                ::_exit(0);
            } catch (...) {
                ::_exit(3);
            }
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), 0);
        const auto [rows, integrity] = readBack(path);
        EXPECT_EQ(rows, rowsFor(kCommits));
        EXPECT_EQ(integrity, "ok");
    }
}

// The writer reads its own frames back while its transaction is open (a
// one-page cache spills pages into the log), the log restarts from its first
// frame after each checkpoint, and another connection reads between commits.
TEST(WalWriteBatching, ALogThatSpillsRestartsAndIsReadMeanwhileHoldsEveryRow) {
    TempDir dir;
    const std::string path = (dir.path() / "log.db").string();
    SQLite::Database db(path.c_str(), kOpen, 0, walWriteBatchingVfs());
    db.exec("PRAGMA journal_mode=WAL");
    db.exec("PRAGMA cache_size=1");
    db.exec("PRAGMA wal_autocheckpoint=8");
    db.exec("CREATE TABLE t (n INTEGER PRIMARY KEY, body TEXT NOT NULL)");
    SQLite::Database reader(path, SQLite::OPEN_READONLY);
    int commits = 0;
    for (int round = 1; round <= 6; ++round) {
        writeCommits(db, 3);
        commits += 3;
        {
            // The same connection, mid-transaction, sums what it spilled.
            SQLite::Transaction transaction(db);
            db.exec("UPDATE t SET body = body WHERE n % 2 = 0");
            EXPECT_EQ(db.execAndGet("SELECT count(*) FROM t WHERE length(body) = 1000 + (n % 7) * 300").getInt(),
                      rowsFor(commits));
            transaction.commit();
        }
        EXPECT_EQ(reader.execAndGet("SELECT count(*) FROM t").getInt(), rowsFor(commits)) << round;
    }
    const auto [rows, integrity] = readBack(path);
    EXPECT_EQ(rows, rowsFor(commits));
    EXPECT_EQ(integrity, "ok");
}

}  // namespace
