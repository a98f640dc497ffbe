/*
 * Keeps per-user settings in one SQLite table behind a mutex. The constructor opens the database
 * and creates the table; if either step throws, the handle is dropped, and the other operations
 * return early on the null handle. Loading, setting and removing take the lock before they touch
 * the handle, and turn an exception from their statement into a log line. The table accepts any
 * text, so keys and values are checked in code before a write.
 */
#include "stores/UserPreferenceStore.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <spdlog/spdlog.h>

#include "core/base/SqliteFile.h"
#include "core/base/StorageFull.h"

namespace arvane::stores {

namespace {

constexpr std::size_t kMaxValueBytes = 64;
constexpr int kBusyTimeoutMs = 3000;

}  // namespace

bool isKnownPreferenceKey(std::string_view key) { return key == "theme"; }

bool isValidPreferenceValue(std::string_view value) { return !value.empty() && value.size() <= kMaxValueBytes; }

UserPreferenceStore::UserPreferenceStore(const std::string& path) {
    try {
        db_ = std::make_unique<SQLite::Database>(core::openSqliteDatabase(path, {.busyTimeoutMs = kBusyTimeoutMs}));
        createSchema();
        spdlog::info("[UserPreferenceStore] opened '{}'.", path);
    } catch (const std::exception& e) {
        spdlog::error("[UserPreferenceStore] Failed to open '{}': {}", path, e.what());
        // The open may have succeeded and the schema step failed, so the handle is cleared here: a
        // null handle is the one sign the other methods test.
        db_.reset();
    }
}

// Defined here because the header only forward-declares SQLite::Database, and unique_ptr needs the
// complete type to delete it.
UserPreferenceStore::~UserPreferenceStore() = default;

void UserPreferenceStore::createSchema() {
    db_->exec(
        "CREATE TABLE IF NOT EXISTS user_preferences (username TEXT NOT NULL, pref_key TEXT NOT NULL, value TEXT NOT "
        "NULL, PRIMARY KEY (username, pref_key))");
}

std::map<std::string, std::string> UserPreferenceStore::load(const std::string& username) const {
    std::lock_guard lock(mutex_);
    std::map<std::string, std::string> out;
    if (!db_) return out;
    try {
        SQLite::Statement query(*db_, "SELECT pref_key, value FROM user_preferences WHERE username = ?");
        query.bind(1, username);
        while (query.executeStep()) {
            std::string key = query.getColumn(0).getString();
            // A stored row with an unknown key is skipped, not deleted. The primary key rules out
            // duplicates, so emplace drops nothing.
            if (isKnownPreferenceKey(key)) out.emplace(std::move(key), query.getColumn(1).getString());
        }
    } catch (const std::exception& e) {
        spdlog::warn("[UserPreferenceStore] Read failed for user '{}': {}", username, e.what());
    }
    // Also reached after a failed read, with the rows gathered before the exception.
    return out;
}

bool UserPreferenceStore::set(const std::string& username, const std::string& key, const std::string& value) {
    // Runs before the early returns, so refused calls report false here too; only the catch below
    // passes an exception.
    core::noteStoreWrite(false);
    if (!isKnownPreferenceKey(key) || !isValidPreferenceValue(value)) return false;
    std::lock_guard lock(mutex_);
    if (!db_) return false;
    try {
        SQLite::Statement upsert(*db_,
                                 "INSERT INTO user_preferences (username, pref_key, value) VALUES (?, ?, ?) ON "
                                 "CONFLICT(username, pref_key) DO UPDATE SET value = excluded.value");
        upsert.bind(1, username);
        upsert.bind(2, key);
        upsert.bind(3, value);
        upsert.exec();
        return true;
    } catch (const std::exception& e) {
        core::noteStoreWrite(e);
        spdlog::warn("[UserPreferenceStore] Write failed for user '{}' key '{}': {}", username, key, e.what());
        return false;
    }
}

void UserPreferenceStore::remove(const std::string& username, const std::string& key) {
    std::lock_guard lock(mutex_);
    if (!db_) return;
    try {
        SQLite::Statement erase(*db_, "DELETE FROM user_preferences WHERE username = ? AND pref_key = ?");
        erase.bind(1, username);
        erase.bind(2, key);
        erase.exec();
    } catch (const std::exception& e) {
        spdlog::warn("[UserPreferenceStore] Delete failed for user '{}' key '{}': {}", username, key, e.what());
    }
}

}  // namespace arvane::stores
