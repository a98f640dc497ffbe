#include "core/tags/MemoryTagStore.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <spdlog/spdlog.h>

#include "core/base/SqliteFile.h"
#include "core/base/ValueText.h"

namespace arvane::core {

struct PersistenceStore::Db {
    explicit Db(const std::string& path)
        : db(openSqliteDatabase(path, {.wal = false, .busyTimeoutMs = 5000, .extraFlags = SQLite::OPEN_FULLMUTEX})) {}
    SQLite::Database db;
    // Kept across groups: the insert runs once per row on the hot path.
    std::optional<SQLite::Statement> insert;
};

struct PersistenceStore::QueuedRow {
    std::string path;
    std::string text;
    std::int32_t quality = 0;
    std::int64_t seconds = 0;
    bool done = false;  // guarded by queueMutex_
    bool written = false;
};

namespace {
constexpr std::int64_t kNsPerSecond = 1'000'000'000;
}

PersistenceStore::PersistenceStore(const std::string& filePath) : filePath_(filePath) {
    auto db = std::make_unique<Db>(filePath);
    try {
        db->db.exec("PRAGMA journal_mode=WAL;");
        db->db.exec("PRAGMA synchronous=NORMAL;");
        db->db.exec(
            "CREATE TABLE IF NOT EXISTS memory_tags (path TEXT PRIMARY KEY, value TEXT NOT NULL, "
            "quality INTEGER NOT NULL, timestamp INTEGER NOT NULL)");
        db->db.exec("CREATE TABLE IF NOT EXISTS folders (path TEXT PRIMARY KEY)");
    } catch (const SQLite::Exception& e) {
        spdlog::critical("[PersistenceStore] Failed to initialize database schema: {}", e.what());
        throw;
    }
    db_ = std::move(db);
    spdlog::info("[PersistenceStore] Initialized memory tag persistence: {}", filePath);
}

PersistenceStore::~PersistenceStore() {
    // Rows whose callers never waited still belong in the file.
    std::vector<RowTicket> left;
    {
        std::lock_guard q(queueMutex_);
        left.swap(queue_);
    }
    if (left.empty() || !db_) return;
    std::lock_guard lk(mutex_);
    writeGroupLocked(left);
}

std::string PersistenceStore::encodeValue(const TagValue& value) {
    switch (value.index()) {
        case 0: return std::get<bool>(value) ? "b:1" : "b:0";
        case 1: return "i32:" + std::to_string(std::get<std::int32_t>(value));
        case 2: return "i64:" + std::to_string(std::get<std::int64_t>(value));
        case 3: return "f:" + shortestNumberText(std::get<float>(value));
        case 4: return "d:" + shortestNumberText(std::get<double>(value));
        default: return "s:" + std::get<std::string>(value);
    }
}

std::optional<TagValue> PersistenceStore::decodeValue(const std::string& text) {
    const auto colon = text.find(':');
    if (text.empty() || colon == std::string::npos) return std::nullopt;
    const std::string_view prefix(text.data(), colon);
    const std::string_view payload = std::string_view(text).substr(colon + 1);
    const auto failed = [&](const char* conversion) -> std::optional<TagValue> {
        spdlog::error("[PersistenceStore] Deserialization error for data '{}': {}", text, conversion);
        return std::nullopt;
    };
    if (prefix == "b") return TagValue{payload == "1"};
    if (prefix == "s") return TagValue{std::string(payload)};
    if (prefix == "f") {
        if (auto v = parseFloatText(payload)) return TagValue{*v};
        return failed("stof");
    }
    if (prefix == "d") {
        if (auto v = parseDoubleText(payload)) return TagValue{*v};
        return failed("stod");
    }
    if (prefix == "i32") {
        if (auto v = parseInt32Text(payload)) return TagValue{*v};
        return failed("stoi");
    }
    if (prefix == "i64") {
        if (auto v = parseInt64Text(payload)) return TagValue{*v};
        return failed("stoll");
    }
    return std::nullopt;
}

bool PersistenceStore::persistTag(const std::string& path, const TagSample& sample) {
    return awaitRow(queueRow(path, sample));
}

PersistenceStore::RowTicket PersistenceStore::queueRow(const std::string& path, const TagSample& sample) {
    auto row = std::make_shared<QueuedRow>();
    row->path = path;
    row->text = encodeValue(sample.value);
    row->quality = static_cast<std::int32_t>(sample.quality);
    row->seconds = static_cast<std::int64_t>(sample.timestamp / kNsPerSecond);
    std::lock_guard q(queueMutex_);
    queue_.push_back(row);
    return row;
}

bool PersistenceStore::awaitRow(const RowTicket& ticket) {
    if (!ticket) return false;
    std::unique_lock q(queueMutex_);
    while (!ticket->done) {
        if (committing_) {
            groupDone_.wait(q);
            continue;
        }
        // No commit running: this caller writes the whole queue for everyone.
        committing_ = true;
        std::vector<RowTicket> group;
        group.swap(queue_);
        q.unlock();
        try {
            std::lock_guard lk(mutex_);
            writeGroupLocked(group);
        } catch (...) {
            q.lock();
            for (const auto& row : group) row->done = true;
            committing_ = false;
            groupDone_.notify_all();
            throw;
        }
        q.lock();
        for (const auto& row : group) row->done = true;
        committing_ = false;
        groupDone_.notify_all();
    }
    return ticket->written;
}

bool PersistenceStore::writeRowLocked(const QueuedRow& row) {
    auto& st = *db_->insert;
    st.bind(1, row.path);
    st.bind(2, row.text);
    st.bind(3, row.quality);
    st.bind(4, row.seconds);
    try {
        st.exec();
    } catch (...) {
        st.tryReset();
        throw;
    }
    st.reset();
    return true;
}

// One transaction for the whole group. When it fails, each row is tried on its
// own so that every caller learns the fate of its own row, not its neighbour's.
void PersistenceStore::writeGroupLocked(const std::vector<RowTicket>& group) {
    if (group.empty()) return;
    try {
        if (!db_->insert) {
            db_->insert.emplace(db_->db,
                                "INSERT OR REPLACE INTO memory_tags (path, value, quality, timestamp) VALUES (?, ?, ?, ?)");
        }
        if (group.size() == 1) {
            writeRowLocked(*group.front());
        } else {
            SQLite::Transaction tx(db_->db);
            for (const auto& row : group) writeRowLocked(*row);
            tx.commit();
        }
        for (const auto& row : group) {
            row->written = true;
            spdlog::debug("[PersistenceStore] Persisted tag: {}", row->path);
        }
        return;
    } catch (const SQLite::Exception& e) {
        if (group.size() == 1 || !db_->insert) {
            for (const auto& row : group) {
                spdlog::error("[PersistenceStore] Failed to persist tag {}: {}", row->path, e.what());
            }
            return;
        }
    }
    for (const auto& row : group) {
        try {
            row->written = writeRowLocked(*row);
            spdlog::debug("[PersistenceStore] Persisted tag: {}", row->path);
        } catch (const SQLite::Exception& e) {
            spdlog::error("[PersistenceStore] Failed to persist tag {}: {}", row->path, e.what());
        }
    }
}

bool PersistenceStore::removeTag(const std::string& path) {
    try {
        std::lock_guard lk(mutex_);
        SQLite::Statement st(db_->db, "DELETE FROM memory_tags WHERE path = ?");
        st.bind(1, path);
        st.exec();
    } catch (const SQLite::Exception& e) {
        spdlog::error("[PersistenceStore] Failed to remove tag {} from persistence: {}", path, e.what());
        return false;
    }
    spdlog::info("[PersistenceStore] Removed {} from persistence.", path);
    return true;
}

std::vector<TagSnapshotEntry> PersistenceStore::loadAll() {
    std::vector<TagSnapshotEntry> rows;
    try {
        std::lock_guard lk(mutex_);
        SQLite::Statement st(db_->db, "SELECT path, value, quality, timestamp FROM memory_tags");
        while (st.executeStep()) {
            std::string path = st.getColumn(0).getString();
            auto value = decodeValue(st.getColumn(1).getString());
            if (!value) {
                spdlog::warn("[PersistenceStore] Skipping malformed tag data for path: {}", path);
                continue;
            }
            rows.push_back(TagSnapshotEntry{std::move(path), std::move(*value),
                                            static_cast<TagQuality>(st.getColumn(2).getInt()),
                                            st.getColumn(3).getInt64() * kNsPerSecond});
        }
    } catch (const SQLite::Exception& e) {
        spdlog::error("[PersistenceStore] Failed to restore tags: {}", e.what());
        return rows;
    }
    spdlog::info("[PersistenceStore] Restored {} memory tags from database.", rows.size());
    return rows;
}

std::optional<TagSample> PersistenceStore::loadOne(const std::string& path) {
    try {
        std::lock_guard lk(mutex_);
        SQLite::Statement st(db_->db, "SELECT value, quality, timestamp FROM memory_tags WHERE path = ?");
        st.bind(1, path);
        if (!st.executeStep()) return std::nullopt;
        auto value = decodeValue(st.getColumn(0).getString());
        if (!value) {
            spdlog::warn("[PersistenceStore] Skipping malformed tag data for path: {}", path);
            return std::nullopt;
        }
        return TagSample{std::move(*value), static_cast<TagQuality>(st.getColumn(1).getInt()),
                         st.getColumn(2).getInt64() * kNsPerSecond};
    } catch (const SQLite::Exception& e) {
        spdlog::error("[PersistenceStore] Failed to read tag {}: {}", path, e.what());
        return std::nullopt;
    }
}

void PersistenceStore::addFolder(const std::string& path) {
    try {
        std::lock_guard lk(mutex_);
        SQLite::Statement st(db_->db, "INSERT OR IGNORE INTO folders (path) VALUES (?)");
        st.bind(1, path);
        st.exec();
    } catch (const SQLite::Exception& e) {
        spdlog::error("[PersistenceStore] Failed to persist folder {}: {}", path, e.what());
    }
}

void PersistenceStore::removeFolderEntry(const std::string& path) {
    try {
        std::lock_guard lk(mutex_);
        SQLite::Statement st(db_->db, "DELETE FROM folders WHERE path = ?");
        st.bind(1, path);
        st.exec();
    } catch (const SQLite::Exception& e) {
        spdlog::error("[PersistenceStore] Failed to remove folder {}: {}", path, e.what());
    }
}

void PersistenceStore::removeFolder(const std::string& path) {
    // substr comparison instead of LIKE, so '_' and '%' in names stay literal
    // and letter case matters.
    try {
        std::lock_guard lk(mutex_);
        SQLite::Statement st(db_->db,
                             "DELETE FROM folders WHERE path = ?1 OR "
                             "(length(path) > length(?2) AND substr(path, 1, length(?2)) = ?2)");
        st.bind(1, path);
        st.bind(2, path + "/");
        st.exec();
    } catch (const SQLite::Exception& e) {
        spdlog::error("[PersistenceStore] Failed to remove folders under {}: {}", path, e.what());
    }
}

std::vector<std::string> PersistenceStore::loadFolders() {
    std::vector<std::string> out;
    try {
        std::lock_guard lk(mutex_);
        SQLite::Statement st(db_->db, "SELECT path FROM folders");
        while (st.executeStep()) out.push_back(st.getColumn(0).getString());
    } catch (const SQLite::Exception& e) {
        spdlog::error("[PersistenceStore] Failed to restore folders: {}", e.what());
    }
    return out;
}

}  // namespace arvane::core
