#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/tags/TagSample.h"

namespace arvane::core {

// The SQLite file that keeps the last sample of every persistent memory tag of
// one provider, and that provider's folders, across restarts.
class PersistenceStore final {
public:
    // Opens (creating when missing) the file; throws when it cannot be opened
    // or laid out.
    explicit PersistenceStore(const std::string& filePath);
    ~PersistenceStore();
    PersistenceStore(const PersistenceStore&) = delete;
    PersistenceStore& operator=(const PersistenceStore&) = delete;

    const std::string& filePath() const noexcept { return filePath_; }

    bool persistTag(const std::string& path, const TagSample& sample);
    bool removeTag(const std::string& path);
    std::vector<TagSnapshotEntry> loadAll();
    std::optional<TagSample> loadOne(const std::string& path);
    void addFolder(const std::string& path);
    void removeFolderEntry(const std::string& path);
    void removeFolder(const std::string& path);  // the folder and everything below it
    std::vector<std::string> loadFolders();

    // The stored text form of a value ("d:0.1", "i64:5000000000", "s:a:b").
    static std::string encodeValue(const TagValue& value);
    static std::optional<TagValue> decodeValue(const std::string& text);

private:
    struct Db;
    std::string filePath_;
    std::mutex mutex_;
    std::unique_ptr<Db> db_;
};

using MemoryTagStore = PersistenceStore;

}  // namespace arvane::core
