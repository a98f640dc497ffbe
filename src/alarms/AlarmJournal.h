#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "alarms/AlarmTypes.h"

struct sqlite3;

namespace SQLite {
class Database;
class Statement;
}

namespace arvane::alarms {

// The journal's columns of one alarm occurrence: what a queued write carries
// of its record, so a job stays a few cache lines long.
struct JournalRow {
    std::string id;
    std::string tagPath;
    std::string limitKey;
    std::string message;
    std::int32_t priority = AlarmPriority::Low;
    AlarmState state = AlarmState::Unacknowledged;
    bool active = true;
    AlarmTime activeTime = 0;
    AlarmTime ackTime = 0;
    std::string ackedBy;

    static JournalRow of(const AlarmRecord& record);
};

// One queued write of the journal. The rare shelf writes keep their payload
// on the heap, so they do not make every job as large as a shelf.
struct JournalInsert {
    explicit JournalInsert(const AlarmRecord& record) : row(JournalRow::of(record)) {}
    JournalRow row;
};
struct JournalUpdate {
    explicit JournalUpdate(const AlarmRecord& record) : row(JournalRow::of(record)) {}
    JournalRow row;
};
struct ShelfSave {
    ShelfSave(std::string key, const AlarmShelf& shelf)
        : key(std::move(key)), shelf(std::make_unique<const AlarmShelf>(shelf)) {}
    std::string key;
    std::unique_ptr<const AlarmShelf> shelf;
};
struct ShelfDelete {
    std::string key;
};
struct ShelveLogAppend {
    explicit ShelveLogAppend(AlarmShelveLogEntry entry)
        : entry(std::make_unique<const AlarmShelveLogEntry>(std::move(entry))) {}
    std::unique_ptr<const AlarmShelveLogEntry> entry;
};
using JournalJob = std::variant<JournalInsert, JournalUpdate, ShelfSave, ShelfDelete, ShelveLogAppend>;

// The alarm journal file: one row per alarm occurrence, the current shelves
// and the shelve log. One connection guarded by its own mutex, and a second
// one that copies the WAL back into the file off the writer; a journal that
// could not be opened skips every write and reads nothing.
class AlarmJournal final {
public:
    explicit AlarmJournal(const std::string& path);
    ~AlarmJournal();
    AlarmJournal(const AlarmJournal&) = delete;
    AlarmJournal& operator=(const AlarmJournal&) = delete;

    bool isOpen() const noexcept { return db_ != nullptr; }

    // Runs the jobs in order inside one transaction; a failing statement is
    // logged and dropped, the others still commit.
    void run(std::span<const JournalJob> jobs);

    // Newest activation first; from/to in ms, 0 meaning no bound; a negative
    // limit returns every row. Open rows are active or unacknowledged.
    std::vector<AlarmRecord> load(std::int32_t limit, std::int64_t fromMs, std::int64_t toMs, bool openOnly) const;
    std::vector<AlarmShelveLogEntry> shelveLog(std::int32_t limit) const;
    std::map<std::string, AlarmShelf> loadShelves() const;
    // Deletes at most one batch of closed journal rows and of shelve-log rows
    // older than the cutoff; the count covers journal rows only.
    std::int64_t pruneBatch(std::int64_t cutoffMs, std::int64_t batchSize);

private:
    void runOne(const JournalJob& job);
    static int onWalCommit(void* self, sqlite3* db, const char* name, int pages);
    // False when no copier thread can take the checkpoint.
    bool wakeCheckpointer();
    void checkpointLoop();

    std::string path_;
    mutable std::mutex mutex_;
    std::unique_ptr<SQLite::Database> db_;
    // The journal's two busiest statements, prepared once (under mutex_);
    // declared after db_, so they go before it.
    std::unique_ptr<SQLite::Statement> insert_;
    std::unique_ptr<SQLite::Statement> update_;

    // The copier of the WAL into the file, on a connection of its own,
    // started by the first checkpoint due.
    std::mutex checkpointMutex_;
    std::condition_variable checkpointWake_;
    bool checkpointDue_ = false;
    bool checkpointFailed_ = false;
    bool stopping_ = false;
    std::thread checkpointer_;
};

}  // namespace arvane::alarms
