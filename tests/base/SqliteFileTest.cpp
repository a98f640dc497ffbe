/*
 * Checks how database files are opened: their permissions, journal mode, folder creation and
 * locks, and how a full disk is recognised among errors. The tests work on real files in a
 * temporary folder and look at them from outside SQLite, through stat and /proc/locks. Journal
 * files and locks exist while a connection is open, so the order of opening, checking and closing
 * matters.
 */
#include "core/base/SqliteFile.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>
#include <gtest/gtest.h>

#include "core/base/StorageFull.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using arvane::core::openSqliteDatabase;
using arvane::core::SqliteOpenOptions;

// Gives 0 for a file that can't be examined, so comparing with 0600 also fails when the file is
// missing.
unsigned modeOf(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// Whether this process holds a POSIX lock on `file` (as /proc/locks shows it).
bool holdsLock(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return false;
    char identity[64];
    // Builds the file's identity as /proc/locks prints it: device numbers in hex with at least two
    // digits, inode in decimal. Device 8:1 with inode 5678 becomes "08:01:5678".
    std::snprintf(identity, sizeof identity, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        std::istringstream words(line);
        std::string number, kind, advisory, mode, owner, id;
        words >> number >> kind;
        if (kind == "->") words >> kind;
        words >> advisory >> mode >> owner >> id;
        // POSIX locks belong to the process and not to a connection, so this can't tell which
        // connection took the lock.
        if (kind == "POSIX" && owner == std::to_string(::getpid()) && id == identity) return true;
    }
    return false;
}

class SqliteFileTest : public ::testing::Test {
protected:
    fs::path file(const std::string& name) const { return tmp_.path() / name; }
    kordo::testsupport::TempDir tmp_{"sqlite-file"};
};

TEST_F(SqliteFileTest, NewAndOlderFilesAreOwnerOnlyAndNothingIsLeftBeside) {
    // A new file in a folder that does not exist yet, and an older store
    // with its journal files open to everyone.
    const fs::path fresh = file("sub/fresh.db");
    const fs::path older = file("older.db");
    {
        SQLite::Database db(older.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db.exec("PRAGMA journal_mode=WAL");
        db.exec("CREATE TABLE t (x)");
    }
    for (const char* suffix : {"", "-wal", "-shm"}) {
        // SQLite normally removes the -wal and -shm files when the last connection closes, so they
        // are created again here. Append mode does that without emptying the database itself,
        // which the empty suffix stands for.
        std::ofstream(older.string() + suffix, std::ios::app).flush();
        fs::permissions(older.string() + suffix, fs::perms(0644));
    }
    // Has to come before the opening with createFolder, which creates "sub".
    EXPECT_THROW(openSqliteDatabase(fresh), SQLite::Exception) << "a missing folder fails unless asked for";
    SqliteOpenOptions withFolder;
    withFolder.createFolder = true;
    for (const auto& path : {fresh, older}) {
        SCOPED_TRACE(path.string());
        auto db = openSqliteDatabase(path, withFolder);
        // The write makes SQLite create its journal files. Their modes are read while db is still
        // open, because closing the last connection would normally delete them.
        db.exec("CREATE TABLE IF NOT EXISTS u (y)");
        for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(modeOf(path.string() + suffix), 0600u) << suffix;
        EXPECT_EQ(db.execAndGet("PRAGMA journal_mode").getString(), "wal");
    }
    // Runs after both connections are closed and descends into "sub" as well, so temporary files
    // from creating either database would be found.
    for (const auto& entry : fs::recursive_directory_iterator(tmp_.path()))
        EXPECT_FALSE(arvane::core::isOwnerOnlyCreationLeftover(entry.path().filename().string())) << entry.path();
    EXPECT_TRUE(arvane::core::isOwnerOnlyCreationLeftover("arvane_ai.db.creating-a1B2c3"));
    EXPECT_FALSE(arvane::core::isOwnerOnlyCreationLeftover("arvane_ai.db"));
    // The marker alone is not a leftover: a file name has to stand before ".creating-".
    EXPECT_FALSE(arvane::core::isOwnerOnlyCreationLeftover(".creating-a1B2c3"));
}

TEST_F(SqliteFileTest, OpeningAnotherConnectionKeepsTheLocksOfTheFirst) {
    // Several stores share one file; each opens its own connection. A
    // descriptor opened and closed on the live file would drop the process's
    // locks, and an outside reader could then remove the WAL under us.
    const fs::path shared = file("shared.db");
    auto first = openSqliteDatabase(shared);
    first.exec("CREATE TABLE t (x)");
    first.exec("INSERT INTO t VALUES (1)");
    // A precondition: without a lock at this point, the check after the loop would prove nothing.
    // In WAL mode SQLite keeps a shared lock on the database file for as long as the connection is
    // open.
    ASSERT_TRUE(holdsLock(shared));
    for (int i = 0; i < 3; ++i) {
        // Closed again at the end of each round, which is when the process's POSIX locks on the
        // file could be dropped.
        auto another = openSqliteDatabase(shared);
        another.execAndGet("SELECT count(*) FROM t");
    }
    EXPECT_TRUE(holdsLock(shared)) << "the first connection lost its lock";
    // The WAL is removed when the last connection closes, and `first` is still open.
    EXPECT_TRUE(fs::exists(shared.string() + "-wal"));
}

TEST_F(SqliteFileTest, AFullDiskIsToldApartFromOtherFailures) {
    using arvane::core::isStorageFull;
    EXPECT_TRUE(isStorageFull(arvane::core::StorageFullError("x")));
    EXPECT_TRUE(isStorageFull(std::system_error(ENOSPC, std::generic_category())));
    // An exhausted disk quota counts as a full disk, and the code is recognised in the system
    // category as well as the generic one.
    EXPECT_TRUE(isStorageFull(std::system_error(EDQUOT, std::system_category())));
    EXPECT_TRUE(isStorageFull(fs::filesystem_error("copy", std::error_code(ENOSPC, std::generic_category()))));
    EXPECT_FALSE(isStorageFull(std::system_error(EACCES, std::generic_category())));
    // The message text alone doesn't count here; judging by text is left to mentionsStorageFull,
    // checked below.
    EXPECT_FALSE(isStorageFull(std::runtime_error("No space left on device")));
    EXPECT_TRUE(arvane::core::isSqliteStorageFull(SQLITE_FULL));
    // A general I/O error is not taken for a full disk.
    EXPECT_FALSE(arvane::core::isSqliteStorageFull(SQLITE_IOERR));
    EXPECT_TRUE(arvane::core::mentionsStorageFull("failed to write 'x': No space left on device"));
    EXPECT_FALSE(arvane::core::mentionsStorageFull("failed to write 'x': Permission denied"));
    // A nested failure keeps its cause.
    try {
        try {
            throw arvane::core::StorageFullError("inner");
        } catch (...) {
            // The exception caught outside is a runtime_error that carries the inner one. A plain
            // runtime_error was rejected above, so the true result has to come from following the
            // nested cause.
            std::throw_with_nested(std::runtime_error("outer"));
        }
    } catch (const std::exception& e) {
        EXPECT_TRUE(isStorageFull(e));
    }
}

}  // namespace
