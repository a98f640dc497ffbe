#pragma once
// Private to the SqliteBackend source files: the two connections and the
// row reader they share.

#include <memory>
#include <string>

#include <SQLiteCpp/SQLiteCpp.h>

#include "historian/SqliteBackend.h"

namespace arvane::historian {

inline constexpr int kBusyTimeoutMs = 5000;

struct SqliteBackend::Writer {
    explicit Writer(const std::string& path)
        : db(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_FULLMUTEX, kBusyTimeoutMs) {}
    SQLite::Database db;
    std::unique_ptr<SQLite::Statement> insert;
};

struct SqliteBackend::Reader {
    explicit Reader(const std::string& path)
        : db(path, SQLite::OPEN_READONLY | SQLite::OPEN_FULLMUTEX, kBusyTimeoutMs) {}
    SQLite::Database db;
};

// Columns `first`.. are timestamp, value, quality, connection_name. False
// when the value text does not decode (the row is then skipped).
bool readHistoryRow(SQLite::Statement& statement, int first, const std::string& tagPath, HistoryRecord& out);

}  // namespace arvane::historian
