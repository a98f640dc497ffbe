#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/tags/TagSample.h"

namespace arvane::core {

// The SQLite file that keeps the last sample of every persistent memory tag of
// one provider, and that provider's folders, across restarts.
//
// Tag rows are written in groups: every caller queues its row and waits; the
// first waiter that finds no commit running writes every queued row in one
// transaction and answers all of them, while rows queued meanwhile wait for
// the next group. Rows of one tag are written in the order they were queued.
class PersistenceStore final {
public:
    struct QueuedRow;
    // A queued row; `awaitRow` tells whether it reached the file.
    using RowTicket = std::shared_ptr<QueuedRow>;

    // Opens (creating when missing) the file; throws when it cannot be opened
    // or laid out.
    explicit PersistenceStore(const std::string& filePath);
    ~PersistenceStore();
    PersistenceStore(const PersistenceStore&) = delete;
    PersistenceStore& operator=(const PersistenceStore&) = delete;

    const std::string& filePath() const noexcept { return filePath_; }

    // Writes the row and returns once it is committed: false when the
    // database refused it.
    bool persistTag(const std::string& path, const TagSample& sample);
    // The two halves of persistTag, for a caller that must queue rows in a
    // fixed order (under its own lock) but wait for them outside it.
    RowTicket queueRow(const std::string& path, const TagSample& sample);
    bool awaitRow(const RowTicket& ticket);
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
    void writeGroupLocked(const std::vector<RowTicket>& group);
    bool writeRowLocked(const QueuedRow& row);

    std::string filePath_;
    std::mutex mutex_;  // the connection
    std::unique_ptr<Db> db_;
    std::mutex queueMutex_;  // queue_, committing_ and the rows' outcomes
    std::condition_variable groupDone_;
    std::vector<RowTicket> queue_;
    bool committing_ = false;
};

using MemoryTagStore = PersistenceStore;

}  // namespace arvane::core
