#include "historian/SqliteBackend.h"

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

bool readHistoryRow(SQLite::Statement& statement, int first, const std::string& tagPath, HistoryRecord& out) {
    auto value = decodeHistoryValue(statement.getColumn(first + 1).getString());
    if (!value) return false;
    out.tagPath = tagPath;
    out.timestamp = statement.getColumn(first).getInt64() * kNanosPerSecond;
    out.value = std::move(*value);
    out.quality = static_cast<TagQuality>(statement.getColumn(first + 2).getInt());
    out.connectionName = statement.getColumn(first + 3).getString();
    return true;
}

SqliteBackend::SqliteBackend(std::string path) : path_(std::move(path)) {}

SqliteBackend::~SqliteBackend() { disconnect(); }

bool SqliteBackend::connect() {
    std::scoped_lock lock(writeMutex_, readMutex_);
    try {
        const std::filesystem::path parent = std::filesystem::path(path_).parent_path();
        std::error_code ec;
        if (!parent.empty()) std::filesystem::create_directories(parent, ec);
        auto writer = std::make_unique<Writer>(path_);
        writer->db.exec("PRAGMA journal_mode=WAL;");
        writer->db.exec("PRAGMA synchronous=NORMAL;");
        writer->db.exec("PRAGMA wal_autocheckpoint=1000;");
        writer->db.exec("PRAGMA journal_size_limit=33554432;");
        migrate(*writer);
        auto reader = std::make_unique<Reader>(path_);
        reader->db.exec("PRAGMA query_only=1;");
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

void SqliteBackend::disconnect() {
    std::scoped_lock lock(writeMutex_, readMutex_);
    connected_ = false;
    try {
        reader_.reset();
        writer_.reset();
    } catch (const std::exception& e) {
        spdlog::error("[SqliteBackend] Closing {} failed: {}", path_, e.what());
    }
}

bool SqliteBackend::reconnect() {
    disconnect();
    return connect();
}

void SqliteBackend::migrate(Writer& writer) {
    SQLite::Database& db = writer.db;
    db.exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL);");
    SQLite::Statement read(db, "SELECT COALESCE(MAX(version), 0) FROM schema_version;");
    const int initial = read.executeStep() ? read.getColumn(0).getInt() : 0;
    int current = initial;
    const int newest = kMigrations[std::size(kMigrations) - 1].version;
    if (current >= newest) return;
    for (const Migration& m : kMigrations) {
        if (m.version <= current) continue;
        try {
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
            throw;
        }
        spdlog::info("[SqliteBackend] Migration v{} applied: {}", m.version, m.description);
        current = m.version;
    }
    spdlog::info("[SqliteBackend] Schema upgraded from v{} to v{}", initial, current);
}

void SqliteBackend::insertRows(Writer& writer, std::span<const HistoryRecord> records,
                               const std::string* connectionName) {
    if (!writer.insert) {
        writer.insert = std::make_unique<SQLite::Statement>(
            writer.db,
            "INSERT INTO tag_history (tag_path, timestamp, value, quality, connection_name) VALUES (?, ?, ?, ?, ?)");
    }
    SQLite::Statement& insert = *writer.insert;
    SQLite::Transaction tx(writer.db);
    for (const HistoryRecord& r : records) {
        const auto text = encodeHistoryValue(r.value);
        if (!text) {
            ++skippedEmpty_;
            continue;
        }
        insert.tryReset();
        insert.bindNoCopy(1, r.tagPath);
        insert.bind(2, static_cast<std::int64_t>(secondOf(r.timestamp)));
        insert.bindNoCopy(3, *text);
        insert.bind(4, static_cast<int>(r.quality));
        insert.bindNoCopy(5, connectionName != nullptr ? *connectionName : r.connectionName);
        insert.exec();
    }
    insert.tryReset();
    insert.clearBindings();
    tx.commit();
}

void SqliteBackend::store(std::span<const HistoryRecord> records) {
    if (records.empty()) return;
    std::lock_guard lock(writeMutex_);
    if (!writer_) return;
    try {
        insertRows(*writer_, records, nullptr);
    } catch (const SQLite::Exception& e) {
        if (writer_->insert) writer_->insert->tryReset();
        spdlog::error("[SqliteBackend] store() failed: {}", e.what());
        throw std::runtime_error(std::string("SqliteBackend store failed: ") + e.what());
    }
}

bool SqliteBackend::storeTagged(std::span<const HistoryRecord> records, const std::string& connectionName) {
    if (records.empty()) return true;
    std::lock_guard lock(writeMutex_);
    if (!writer_) return false;
    try {
        insertRows(*writer_, records, &connectionName);
        return true;
    } catch (const SQLite::Exception& e) {
        if (writer_->insert) writer_->insert->tryReset();
        spdlog::error("[SqliteBackend] storeTagged() failed: {}", e.what());
        return false;
    }
}

}  // namespace arvane::historian
