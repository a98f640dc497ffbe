#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace SQLite {
class Database;
}

namespace arvane::stores {

// True only for the settings a user may keep ("theme").
bool isKnownPreferenceKey(std::string_view key);
// 1 to 64 bytes, content unchecked.
bool isValidPreferenceValue(std::string_view value);

// Each signed-in user's personal settings, one row per user and key in a
// small SQLite file. A file that cannot be opened leaves a store that answers
// empty and refuses writes, so the gateway still starts.
class UserPreferenceStore final {
public:
    explicit UserPreferenceStore(const std::string& path);
    ~UserPreferenceStore();
    UserPreferenceStore(const UserPreferenceStore&) = delete;
    UserPreferenceStore& operator=(const UserPreferenceStore&) = delete;

    // The user's known settings, by key.
    std::map<std::string, std::string> load(const std::string& username) const;
    // False for an unknown key, a value out of bounds, or a failed write.
    bool set(const std::string& username, const std::string& key, const std::string& value);
    // Any key of the user; a missing row is fine.
    void remove(const std::string& username, const std::string& key);

private:
    void createSchema();

    mutable std::mutex mutex_;
    std::unique_ptr<SQLite::Database> db_;
};

}  // namespace arvane::stores
