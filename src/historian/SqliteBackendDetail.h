#pragma once
// Private to the SqliteBackend source files: the two connections and the
// row reader they share. Each connection is only ever used under its own
// mutex of the backend (writeMutex_, readMutex_), so SQLite's per-call
// connection mutex is left out.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include "core/base/SqliteFile.h"
#include "historian/SqliteBackend.h"

namespace arvane::historian {

inline constexpr int kBusyTimeoutMs = 5000;
// Rows per multi-row insert: 320 parameters, well inside SQLite's limit.
inline constexpr std::size_t kRowsPerInsert = 64;
inline constexpr std::size_t kColumnsPerRow = 5;

struct SqliteBackend::Writer {
    explicit Writer(const std::string& path)
        : db(core::openSqliteDatabase(
              path, {.wal = false, .busyTimeoutMs = kBusyTimeoutMs, .extraFlags = SQLite::OPEN_NOMUTEX})) {}
    ~Writer() {
        sqlite3_finalize(insert);
        sqlite3_finalize(insertMany);
    }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    void resetInserts() {
        if (insert != nullptr) sqlite3_reset(insert);
        if (insertMany != nullptr) sqlite3_reset(insertMany);
    }
    SQLite::Database db;
    sqlite3_stmt* insert = nullptr;      // one row, prepared on first use
    sqlite3_stmt* insertMany = nullptr;  // kRowsPerInsert rows, prepared on first use
    std::array<std::string, kRowsPerInsert> texts;  // value texts of the rows of one multi-row insert
};

struct SqliteBackend::Reader {
    explicit Reader(const std::string& path)
        : db(path, SQLite::OPEN_READONLY | SQLite::OPEN_NOMUTEX, kBusyTimeoutMs) {}
    SQLite::Database db;
};

// A statement on SQLite's own calls, for the reads that go row by row: no
// column object per value read.
class RowStatement final {
public:
    RowStatement(SQLite::Database& db, const std::string& sql);  // throws SQLite::Exception
    ~RowStatement() { sqlite3_finalize(stmt_); }
    RowStatement(const RowStatement&) = delete;
    RowStatement& operator=(const RowStatement&) = delete;

    void bind(int index, std::string_view text);  // the text must outlive the statement's steps
    void bind(int index, std::int64_t value);
    // True on a row, false when done; throws SQLite::Exception on an error.
    bool step();
    std::int64_t integer(int column) const { return sqlite3_column_int64(stmt_, column); }
    std::string_view text(int column) const;

private:
    [[noreturn]] void fail(int code) const;
    sqlite3_stmt* stmt_ = nullptr;
};

// Columns `first`.. are timestamp, value, quality, connection_name. False
// when the value text does not decode (the row is then skipped).
bool readHistoryRow(const RowStatement& row, int first, const std::string& tagPath, HistoryRecord& out);

}  // namespace arvane::historian
