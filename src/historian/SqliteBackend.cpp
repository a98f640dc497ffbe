/*
 * Keeps history rows in a local SQLite file through two connections, one that writes and one held
 * to queries. Opening migrates the schema on the writer before the reader is opened, and hands
 * both to the object once everything has succeeded. Opening and closing hold both mutexes, while
 * the two store calls take just the write mutex. Those calls share insertRows, which puts a batch
 * into one transaction with statements kept in the writer, and they differ in how they report
 * failure. RowStatement and readHistoryRow form the reading side, turning result rows into
 * records.
 */
#include "historian/SqliteBackend.h"

#include <sqlite3.h>

#include <array>
#include <filesystem>
#include <stdexcept>

#include <spdlog/spdlog.h>

#include "historian/HistoryValueCodec.h"
#include "historian/SqliteBackendDetail.h"

namespace arvane::historian {
namespace {

struct Migration {
    int version;
    const char* description;
};

// Versions must rise, since migrate takes the last entry as the newest and applies the entries in
// sequence. A new entry also needs its case in applyMigrationStep: without one, the default branch
// does nothing and the version is still recorded as applied.
constexpr Migration kMigrations[] = {
    {1, "initial tag_history table"},
    {2, "ADR-040: per-connection routing column"},
    {3, "index by (connection_name, tag_path, timestamp)"},
};

void applyMigrationStep(SQLite::Database& db, int version) {
    switch (version) {
        case 1:
            db.exec(
                "CREATE TABLE IF NOT EXISTS tag_history (id INTEGER PRIMARY KEY AUTOINCREMENT, tag_path TEXT NOT NULL,"
                " timestamp INTEGER NOT NULL, value TEXT NOT NULL, quality INTEGER NOT NULL);"
                " CREATE INDEX IF NOT EXISTS idx_tag_history_path_time ON tag_history (tag_path, timestamp);");
            break;
        case 2: {
            // SQLite has no IF NOT EXISTS for ADD COLUMN, so the column is looked up first; field
            // 1 of table_info is the column name. The default is required for a NOT NULL column
            // added to an existing table, and gives old rows an empty connection name.
            bool present = false;
            SQLite::Statement info(db, "PRAGMA table_info(tag_history);");
            while (info.executeStep()) {
                if (info.getColumn(1).getString() == "connection_name") present = true;
            }
            if (!present) db.exec("ALTER TABLE tag_history ADD COLUMN connection_name TEXT NOT NULL DEFAULT '';");
            break;
        }
        case 3:
            db.exec(
                "CREATE INDEX IF NOT EXISTS idx_tag_history_conn_path_time ON tag_history (connection_name, tag_path, "
                "timestamp);");
            break;
        default: break;
    }
}

}  // namespace

RowStatement::RowStatement(SQLite::Database& db, const std::string& sql) {
    const int rc = sqlite3_prepare_v2(db.getHandle(), sql.c_str(), static_cast<int>(sql.size()), &stmt_, nullptr);
    if (rc != SQLITE_OK) {
        // A constructor that throws gets no destructor call, so the handle is released here. The
        // exception is built first because it reads the connection's error text.
        SQLite::Exception failure(db.getHandle(), rc);
        sqlite3_finalize(stmt_);
        throw failure;
    }
}

void RowStatement::fail(int code) const { throw SQLite::Exception(sqlite3_db_handle(stmt_), code); }

void RowStatement::bind(int index, std::string_view text) {
    // SQLITE_STATIC means SQLite keeps the pointer and makes no copy: the caller's text must stay
    // alive and unchanged until the statement has run or the parameter is bound again.
    const int rc = sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
    if (rc != SQLITE_OK) fail(rc);
}

void RowStatement::bind(int index, std::int64_t value) {
    const int rc = sqlite3_bind_int64(stmt_, index, static_cast<sqlite3_int64>(value));
    if (rc != SQLITE_OK) fail(rc);
}

// True means a row is ready and false means the result has ended; any other code, a busy database
// included, becomes an exception.
bool RowStatement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail(rc);
}

std::string_view RowStatement::text(int column) const {
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    // SQL NULL gives an empty view. The text is fetched before its length so that the byte count
    // belongs to the UTF-8 form. The view points into SQLite's memory and ends with the next step,
    // reset or finalize.
    return bytes == nullptr ? std::string_view()
                            : std::string_view(bytes, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

// Expects four adjacent columns starting at `first`: second, value text, quality, connection name.
// When the value cannot be decoded it returns false before the path, time, quality and connection
// name of `out` are set, so the caller must not use the record.
bool readHistoryRow(const RowStatement& row, int first, const std::string& tagPath, HistoryRecord& out) {
    // The value is decoded from the row's own text straight into the record.
    if (!decodeHistoryValueInto(row.text(first + 1), out.value)) return false;
    out.tagPath = tagPath;
    out.timestamp = row.integer(first) * kNanosPerSecond;
    out.quality = static_cast<TagQuality>(row.integer(first + 2));
    out.connectionName.assign(row.text(first + 3));
    return true;
}

SqliteBackend::SqliteBackend(std::string path) : path_(std::move(path)) {}

SqliteBackend::~SqliteBackend() { disconnect(); }

bool SqliteBackend::connect() {
    // scoped_lock acquires both mutexes without risk of deadlock, whatever order other code takes
    // them in.
    std::scoped_lock lock(writeMutex_, readMutex_);
    try {
        const std::filesystem::path parent = std::filesystem::path(path_).parent_path();
        std::error_code ec;
        // An error here is not reported by itself; if the directory is missing, opening the file
        // fails next and that error is logged.
        if (!parent.empty()) std::filesystem::create_directories(parent, ec);
        auto writer = std::make_unique<Writer>(path_);
        // In WAL mode a reader can go on reading while the writer commits. With synchronous=NORMAL
        // a power cut may lose the latest commits but does not corrupt the file.
        writer->db.exec("PRAGMA journal_mode=WAL;");
        writer->db.exec("PRAGMA synchronous=NORMAL;");
        writer->db.exec("PRAGMA wal_autocheckpoint=1000;");
        // A many-row insert keeps the pages it changes as they were, so that
        // it alone can be undone; rows of many tags change as many pages of
        // the indexes, and past 64 KiB SQLite would write that to a file.
        writer->db.exec("PRAGMA temp_store=MEMORY;");
        writer->db.exec("PRAGMA journal_size_limit=33554432;");
        migrate(*writer);
        // Opened after the migration, so the file and its current schema already exist. query_only
        // then makes SQLite refuse changes through this connection.
        auto reader = std::make_unique<Reader>(path_);
        reader->db.exec("PRAGMA query_only=1;");
        // The members change only from here on, so a failed open or migration leaves them as they
        // were and the local connections are closed by their owners.
        writer_ = std::move(writer);
        reader_ = std::move(reader);
        connected_ = true;
    } catch (const SQLite::Exception& e) {
        spdlog::error("[SqliteBackend] Failed to open {}: {}", path_, e.what());
        return false;
    }
    spdlog::info("[SqliteBackend] Opened: {}", path_);
    return true;
}

// Repeated calls do no harm, as resetting an empty pointer does nothing. Exceptions from closing
// are logged and kept inside, which the destructor relies on.
void SqliteBackend::disconnect() {
    std::scoped_lock lock(writeMutex_, readMutex_);
    connected_ = false;
    try {
        // The reader closes first, leaving the writer as the last of the two; SQLite checkpoints
        // and removes the WAL file when the last connection to a database closes.
        reader_.reset();
        writer_.reset();
    } catch (const std::exception& e) {
        spdlog::error("[SqliteBackend] Closing {} failed: {}", path_, e.what());
    }
}

bool SqliteBackend::reconnect() {
    // Both calls take the locks themselves, so none may be held here.
    disconnect();
    return connect();
}

void SqliteBackend::migrate(Writer& writer) {
    SQLite::Database& db = writer.db;
    db.exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL);");
    // One row is added per applied step, so the maximum is the current version; an empty table
    // gives 0.
    SQLite::Statement read(db, "SELECT COALESCE(MAX(version), 0) FROM schema_version;");
    const int initial = read.executeStep() ? read.getColumn(0).getInt() : 0;
    int current = initial;
    const int newest = kMigrations[std::size(kMigrations) - 1].version;
    // A database with a higher recorded version is left alone too.
    if (current >= newest) return;
    for (const Migration& m : kMigrations) {
        if (m.version <= current) continue;
        try {
            // The schema change and its version row commit together, and a throw rolls both back.
            // A database at v1 whose step 3 fails therefore stays at v2, and the next connect
            // resumes with step 3.
            SQLite::Transaction tx(db);
            applyMigrationStep(db, m.version);
            SQLite::Statement insert(db, "INSERT INTO schema_version(version) VALUES (?);");
            insert.bind(1, m.version);
            insert.exec();
            tx.commit();
        } catch (const SQLite::Exception& e) {
            spdlog::error("[SqliteBackend] Migration v{} ('{}') failed: {}. Database remains at v{}. Aborting further "
                          "migrations.",
                          m.version, m.description, e.what(), current);
            // Ends up in the handler of connect, which returns false.
            throw;
        }
        spdlog::info("[SqliteBackend] Migration v{} applied: {}", m.version, m.description);
        current = m.version;
    }
    spdlog::info("[SqliteBackend] Schema upgraded from v{} to v{}", initial, current);
}

namespace {

constexpr std::size_t kKeptTextRoom = 4096;

// Values are bound by position, so the column order here, in insertManyText and in bindRow must
// agree.
constexpr const char* kInsertOne =
    "INSERT INTO tag_history (tag_path, timestamp, value, quality, connection_name) VALUES (?, ?, ?, ?, ?)";

std::string insertManyText() {
    std::string sql = "INSERT INTO tag_history (tag_path, timestamp, value, quality, connection_name) VALUES ";
    for (std::size_t i = 0; i < kRowsPerInsert; ++i) sql += i == 0 ? "(?, ?, ?, ?, ?)" : ", (?, ?, ?, ?, ?)";
    return sql;
}

// The statement is compiled on the first use of a slot and returned from it afterwards, so `sql`
// is ignored once `kept` is set. A failed prepare leaves the slot null, and the next call tries
// again.
sqlite3_stmt* preparedOnce(SQLite::Database& db, sqlite3_stmt*& kept, const std::string& sql) {
    if (kept == nullptr) {
        const int rc = sqlite3_prepare_v3(db.getHandle(), sql.c_str(), static_cast<int>(sql.size()),
                                          SQLITE_PREPARE_PERSISTENT, &kept, nullptr);
        if (rc != SQLITE_OK) throw SQLite::Exception(db.getHandle(), rc);
    }
    return kept;
}

}  // namespace

void SqliteBackend::insertRows(Writer& writer, std::span<const HistoryRecord> records,
                               const std::string* connectionName) {
    // Full runs of kRowsPerInsert rows go through one multi-row insert, which
    // costs SQLite one statement run (cursors opened on the table and both
    // indexes) for the whole run instead of one per row; the rest go row by
    // row. Rows keep their order, so their ids rise in the order given. Each
    // row of a run has its own value text in the writer, reused from call to
    // call: no allocation per row beyond SQLite's.
    sqlite3_stmt* one = preparedOnce(writer.db, writer.insert, kInsertOne);
    sqlite3_stmt* many = preparedOnce(writer.db, writer.insertMany, insertManyText());
    // Rolls back when destroyed without a commit, so an exception below leaves none of the batch
    // in the table.
    SQLite::Transaction tx(writer.db);
    std::array<const HistoryRecord*, kRowsPerInsert> run{};
    std::size_t inRun = 0;
    const auto fail = [&](sqlite3_stmt* statement, int code) {
        SQLite::Exception failure(sqlite3_db_handle(statement), code);  // reads the message before the reset
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
        throw failure;
    };
    const auto bindRow = [&](sqlite3_stmt* statement, int first, const HistoryRecord& r, const std::string& text) {
        // A given name replaces the record's own for the whole batch.
        const std::string& connection = connectionName != nullptr ? *connectionName : r.connectionName;
        // The bindings point straight into the record, the value text and the name, so these must
        // not change or move before the statement has run.
        int rc = sqlite3_bind_text(statement, first, r.tagPath.data(), static_cast<int>(r.tagPath.size()),
                                   SQLITE_STATIC);
        if (rc == SQLITE_OK)
            rc = sqlite3_bind_int64(statement, first + 1, static_cast<sqlite3_int64>(secondOf(r.timestamp)));
        if (rc == SQLITE_OK)
            rc = sqlite3_bind_text(statement, first + 2, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
        if (rc == SQLITE_OK) rc = sqlite3_bind_int(statement, first + 3, static_cast<int>(r.quality));
        if (rc == SQLITE_OK)
            rc = sqlite3_bind_text(statement, first + 4, connection.data(), static_cast<int>(connection.size()),
                                   SQLITE_STATIC);
        if (rc != SQLITE_OK) fail(statement, rc);
    };
    const auto execute = [&](sqlite3_stmt* statement) {
        const int rc = sqlite3_step(statement);
        if (rc != SQLITE_DONE) fail(statement, rc);
        // SQLite refuses new bindings on a statement that has been stepped but not reset.
        sqlite3_reset(statement);
    };
    for (const HistoryRecord& r : records) {
        // A skipped record does not advance inRun, so the next one reuses its text slot and a run
        // has no gaps.
        if (!encodeHistoryValueInto(r.value, writer.texts[inRun])) {
            ++skippedEmpty_;
            continue;
        }
        run[inRun++] = &r;
        if (inRun < kRowsPerInsert) continue;
        for (std::size_t i = 0; i < kRowsPerInsert; ++i) {
            // SQLite numbers parameters from 1; with five to a row, row 0 starts at 1 and row 1 at
            // 6.
            bindRow(many, static_cast<int>(i * kColumnsPerRow + 1), *run[i], writer.texts[i]);
        }
        execute(many);
        inRun = 0;
    }
    // The leftover rows were already encoded into the first inRun texts, so they need just
    // binding.
    for (std::size_t i = 0; i < inRun; ++i) {
        bindRow(one, 1, *run[i], writer.texts[i]);
        execute(one);
    }
    // The statements outlive this call but the records may not, so the borrowed pointers are
    // dropped before returning.
    sqlite3_clear_bindings(many);
    sqlite3_clear_bindings(one);
    tx.commit();
    // The texts keep the room of ordinary values, not of a rare long string.
    for (std::string& text : writer.texts) {
        // Swapping with a temporary frees the buffer, whereas clear() would keep its capacity.
        if (text.capacity() > kKeptTextRoom) std::string().swap(text);
    }
}

void SqliteBackend::store(std::span<const HistoryRecord> records) {
    if (records.empty()) return;
    std::lock_guard lock(writeMutex_);
    if (!writer_) return;
    try {
        insertRows(*writer_, records, nullptr);
    } catch (const SQLite::Exception& e) {
        // The rollback has already happened while the exception left insertRows, so the error
        // thrown below means that no row of this batch was kept.
        writer_->resetInserts();
        spdlog::error("[SqliteBackend] store() failed: {}", e.what());
        throw std::runtime_error(std::string("SqliteBackend store failed: ") + e.what());
    }
}

// Reports through its result instead of throwing on an SQLite error: false stands for a closed
// database as well as a failed insert, and an empty batch counts as stored.
bool SqliteBackend::storeTagged(std::span<const HistoryRecord> records, const std::string& connectionName) {
    if (records.empty()) return true;
    std::lock_guard lock(writeMutex_);
    if (!writer_) return false;
    try {
        insertRows(*writer_, records, &connectionName);
        return true;
    } catch (const SQLite::Exception& e) {
        writer_->resetInserts();
        spdlog::error("[SqliteBackend] storeTagged() failed: {}", e.what());
        return false;
    }
}

}  // namespace arvane::historian
