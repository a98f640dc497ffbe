/*
 * Stores alarm occurrences, current shelves and the shelving log in SQLite. Batches of queued jobs
 * enter through run, which opens a transaction, skips updates that a later one replaces and passes
 * the rest to the persist functions; the loading functions and pruneBatch share that connection
 * under mutex_. Commits report the size of the WAL to onWalCommit, which wakes a second thread to
 * checkpoint on its own connection, or checkpoints on the writer when that thread is unavailable
 * or too far behind. Database exceptions are caught and logged here.
 */
#include "alarms/AlarmJournal.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <spdlog/spdlog.h>
#include <sqlite3.h>

#include <string_view>
#include <unordered_set>

#include "core/base/SqliteFile.h"

namespace arvane::alarms {

namespace {

constexpr int kBusyTimeoutMs = 5000;

// Executed at every open; IF NOT EXISTS leaves present tables untouched, so a column added here
// does not reach a journal file that already has the table.
constexpr const char* kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS alarm_journal (
  id TEXT PRIMARY KEY,
  tag_path TEXT NOT NULL,
  limit_key TEXT NOT NULL,
  message TEXT NOT NULL,
  priority TEXT NOT NULL,
  state TEXT NOT NULL,
  active INTEGER NOT NULL DEFAULT 1,
  active_time INTEGER NOT NULL,
  ack_time INTEGER NOT NULL DEFAULT 0,
  acked_by TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_alarm_active ON alarm_journal(active);
CREATE INDEX IF NOT EXISTS idx_alarm_time ON alarm_journal(active_time DESC);
CREATE TABLE IF NOT EXISTS alarm_shelves (
  shelf_key TEXT PRIMARY KEY,
  alarm_id TEXT NOT NULL,
  tag_path TEXT NOT NULL,
  limit_key TEXT NOT NULL,
  message TEXT NOT NULL,
  priority TEXT NOT NULL,
  shelved_by TEXT NOT NULL,
  reason TEXT NOT NULL,
  shelved_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS alarm_shelve_log (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  log_time INTEGER NOT NULL,
  event TEXT NOT NULL,
  alarm_id TEXT NOT NULL,
  tag_path TEXT NOT NULL,
  limit_key TEXT NOT NULL,
  username TEXT NOT NULL,
  reason TEXT NOT NULL,
  duration_ms INTEGER NOT NULL DEFAULT 0,
  automatic INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_shelve_log_time ON alarm_shelve_log(log_time DESC);
)SQL";

// Distance in jobs. The row texts are requested 4 jobs ahead and the job object 8 ahead, because
// the text pointers have to be read out of the job object first.
constexpr std::size_t kPrefetchAhead = 4;

// The journal's WAL is copied back into the file by a thread of its own once
// it holds this many pages, so the writer never waits for that copy and its
// syncs; past the second mark (the copier fell behind) the writer copies it
// itself, so the WAL stays bounded.
constexpr int kCheckpointPages = 1000;
// 16 * 1000 = 16000 pages.
constexpr int kWriterCheckpointPages = 16 * kCheckpointPages;

// Touches the job object itself, one request per 64 bytes; texts that live on the heap are left to
// prefetchRowTexts.
void prefetchJob(const JournalJob& job) {
    const auto* bytes = reinterpret_cast<const char*>(&job);
    for (std::size_t at = 0; at < sizeof(JournalJob); at += 64) __builtin_prefetch(bytes + at);
}

// The texts a row's statement reads first: the id it is found by and the message.
void prefetchRowTexts(const JournalJob& job) {
    const JournalRow* row = nullptr;
    if (const auto* insert = std::get_if<JournalInsert>(&job)) row = &insert->row;
    if (const auto* update = std::get_if<JournalUpdate>(&job)) row = &update->row;
    if (row == nullptr) return;
    __builtin_prefetch(row->id.data());
    __builtin_prefetch(row->message.data());
}

// Merges several lambdas into one object whose call operators overload each other, so std::visit
// picks the handler by job type. A new alternative in JournalJob without a handler in runOne fails
// to compile.
template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// A statement kept for reuse, prepared on its first use. Its callers bind
// every parameter each time, so the old bindings need no clearing.
SQLite::Statement& prepared(std::unique_ptr<SQLite::Statement>& kept, SQLite::Database& db, const char* sql) {
    // SQLite rejects new bindings on a statement that has been stepped and not reset. tryReset
    // returns an error code instead of throwing, so a failure left over from the previous run does
    // not stop this one.
    if (!kept) kept = std::make_unique<SQLite::Statement>(db, sql);
    kept->tryReset();
    return *kept;
}

// The texts are bound without copying, so the row must stay alive and unchanged until exec
// returns. Afterwards the kept statement still holds those pointers, which is why every parameter
// has to be bound again before the next run. A duplicate id violates the primary key: the error is
// logged and the existing row stays as it was.
void persistInsert(SQLite::Database& db, std::unique_ptr<SQLite::Statement>& kept, const JournalRow& r) {
    try {
        SQLite::Statement& st =
            prepared(kept, db,
                     "INSERT INTO alarm_journal (id,tag_path,limit_key,message,priority,state,active,active_time,"
                     "ack_time,acked_by) VALUES (?,?,?,?,?,?,?,?,?,?)");
        st.bindNoCopy(1, r.id);
        st.bindNoCopy(2, r.tagPath);
        st.bindNoCopy(3, r.limitKey);
        st.bindNoCopy(4, r.message);
        // The names are static texts: SQLite may keep pointing at them.
        st.bindNoCopy(5, alarmPriorityName(r.priority));
        st.bindNoCopy(6, alarmStateName(r.state));
        st.bind(7, r.active ? 1 : 0);
        st.bind(8, static_cast<int64_t>(alarmTimeToMillis(r.activeTime)));
        st.bind(9, static_cast<int64_t>(alarmTimeToMillis(r.ackTime)));
        st.bindNoCopy(10, r.ackedBy);
        st.exec();
    } catch (const std::exception& e) {
        // Ends the failed execution so the statement does not stay open inside the batch's
        // transaction. It is null when preparing it was what failed.
        if (kept) kept->tryReset();
        spdlog::error("[AlarmManager] persistInsert failed: {}", e.what());
    }
}

// Tag path, limit key and activation time are fixed at insert and not touched here. An id without
// a row changes nothing and raises no error. The set of columns must stay the same for every
// update, since supersededUpdates drops earlier updates on the strength of it. Binding follows the
// lifetime rule of persistInsert.
void persistUpdate(SQLite::Database& db, std::unique_ptr<SQLite::Statement>& kept, const JournalRow& r) {
    try {
        SQLite::Statement& st = prepared(kept, db,
                                         "UPDATE alarm_journal SET state=?,active=?,ack_time=?,acked_by=?,message=?,"
                                         "priority=? WHERE id=?");
        st.bindNoCopy(1, alarmStateName(r.state));
        st.bind(2, r.active ? 1 : 0);
        st.bind(3, static_cast<int64_t>(alarmTimeToMillis(r.ackTime)));
        st.bindNoCopy(4, r.ackedBy);
        st.bindNoCopy(5, r.message);
        st.bindNoCopy(6, alarmPriorityName(r.priority));
        st.bindNoCopy(7, r.id);
        st.exec();
    } catch (const std::exception& e) {
        if (kept) kept->tryReset();
        spdlog::error("[AlarmManager] persistUpdate failed: {}", e.what());
    }
}

// Shelving under a key that already exists replaces the whole row, so there is at most one shelf
// per key. Shelf writes are rare, so the statement is prepared for each call instead of being
// kept.
void persistShelveSave(SQLite::Database& db, const std::string& key, const AlarmShelf& s) {
    try {
        SQLite::Statement st(db,
                             "INSERT OR REPLACE INTO alarm_shelves (shelf_key,alarm_id,tag_path,limit_key,message,"
                             "priority,shelved_by,reason,shelved_at,expires_at) VALUES (?,?,?,?,?,?,?,?,?,?)");
        st.bind(1, key);
        st.bind(2, s.alarmId);
        st.bind(3, s.tagPath);
        st.bind(4, s.limitKey);
        st.bind(5, s.message);
        st.bind(6, alarmPriorityName(s.priority));
        st.bind(7, s.shelvedBy);
        st.bind(8, s.reason);
        st.bind(9, static_cast<int64_t>(alarmTimeToMillis(s.shelvedAt)));
        st.bind(10, static_cast<int64_t>(alarmTimeToMillis(s.expiresAt)));
        st.exec();
    } catch (const std::exception& e) {
        spdlog::error("[AlarmManager] persistShelveSave failed: {}", e.what());
    }
}

// A key with no row deletes nothing and is not an error.
void persistShelveDelete(SQLite::Database& db, const std::string& key) {
    try {
        SQLite::Statement st(db, "DELETE FROM alarm_shelves WHERE shelf_key=?");
        st.bind(1, key);
        st.exec();
    } catch (const std::exception& e) {
        spdlog::error("[AlarmManager] persistShelveDelete failed: {}", e.what());
    }
}

// The id is left out so that AUTOINCREMENT assigns a rising one, which shelveLog uses to order
// entries with equal times.
void persistShelveLog(SQLite::Database& db, const AlarmShelveLogEntry& e) {
    try {
        SQLite::Statement st(db,
                             "INSERT INTO alarm_shelve_log (log_time,event,alarm_id,tag_path,limit_key,username,reason,"
                             "duration_ms,automatic) VALUES (?,?,?,?,?,?,?,?,?)");
        st.bind(1, static_cast<int64_t>(alarmTimeToMillis(e.time)));
        st.bind(2, e.event);
        st.bind(3, e.alarmId);
        st.bind(4, e.tagPath);
        st.bind(5, e.limitKey);
        st.bind(6, e.user);
        st.bind(7, e.reason);
        st.bind(8, static_cast<int64_t>(e.durationMs));
        st.bind(9, e.automatic ? 1 : 0);
        st.exec();
    } catch (const std::exception& ex) {
        spdlog::error("[AlarmManager] persistShelveLog failed: {}", ex.what());
    }
}

}  // namespace

// The values are matched to the fields by position, so their order must follow the declaration in
// JournalRow; swapping two fields of the same type would still compile. The texts are copied,
// which lets a queued job outlive or differ from the live record.
JournalRow JournalRow::of(const AlarmRecord& record) {
    return JournalRow{record.id,     record.tagPath,    record.limitKey, record.message, record.priority,
                      record.state,  record.active,     record.activeTime, record.ackTime, record.ackedBy};
}

AlarmJournal::AlarmJournal(const std::string& path) : path_(path) {
    try {
        // Only ever used under mutex_: SQLite's own connection mutex is left out.
        db_ = std::make_unique<SQLite::Database>(core::openSqliteDatabase(
            path, {.busyTimeoutMs = kBusyTimeoutMs, .extraFlags = SQLite::OPEN_NOMUTEX}));
        // In WAL mode this setting syncs at checkpoints rather than at each commit: a power loss
        // can undo the latest commits but does not corrupt the file.
        db_->exec("PRAGMA synchronous=NORMAL;");
        db_->exec(kSchema);
        // In place of SQLite's own checkpoints at commit, on the writer.
        sqlite3_wal_hook(db_->getHandle(), &AlarmJournal::onWalCommit, this);
        spdlog::info("[AlarmManager] Journal opened: {}", path);
    } catch (const std::exception& e) {
        spdlog::error("[AlarmManager] Failed to open journal at {}: {}", path, e.what());
        // Also drops a connection that opened but failed in a later step such as the schema, so
        // isOpen is true only after complete setup.
        db_.reset();
    }
}

AlarmJournal::~AlarmJournal() {
    {
        // Setting the flag under the mutex keeps the copier from missing it between testing its
        // condition and going to sleep.
        const std::lock_guard lock(checkpointMutex_);
        stopping_ = true;
    }
    checkpointWake_.notify_all();
    // Waits for a checkpoint in progress, because the thread uses members of this object. No
    // thread exists if no checkpoint ever came due.
    if (checkpointer_.joinable()) checkpointer_.join();
}

// Called by SQLite on the writer, inside its commit (under mutex_).
int AlarmJournal::onWalCommit(void* self, sqlite3* db, const char*, int pages) {
    auto& journal = *static_cast<AlarmJournal*>(self);
    // For example, 500 pages do nothing, 1200 wake the copier, and 16000 skip it and checkpoint
    // right here.
    if (pages < kCheckpointPages) return SQLITE_OK;
    if (pages < kWriterCheckpointPages && journal.wakeCheckpointer()) return SQLITE_OK;
    // Passive: readers and the copier thread are never waited for.
    sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    // SQLite hands the hook's result back to the statement that committed, so a checkpoint error
    // returned here would make a completed commit look failed.
    return SQLITE_OK;
}

bool AlarmJournal::wakeCheckpointer() {
    {
        const std::lock_guard lock(checkpointMutex_);
        // A false result makes onWalCommit run the checkpoint itself.
        if (stopping_ || checkpointFailed_) return false;
        // A flag rather than a counter: several commits before the copier wakes are served by one
        // checkpoint.
        checkpointDue_ = true;
        // The thread stays joinable until the destructor joins it, even after checkpointLoop has
        // returned, so it is started at most once.
        if (!checkpointer_.joinable()) checkpointer_ = std::thread([this] { checkpointLoop(); });
    }
    checkpointWake_.notify_one();
    return true;
}

void AlarmJournal::checkpointLoop() {
    std::unique_ptr<SQLite::Database> db;
    try {
        // The connections are opened without SQLite's own mutex, so this thread may not share db_
        // and needs one for itself.
        db = std::make_unique<SQLite::Database>(
            core::openSqliteDatabase(path_, {.busyTimeoutMs = kBusyTimeoutMs, .extraFlags = SQLite::OPEN_NOMUTEX}));
    } catch (const std::exception& e) {
        spdlog::warn("[AlarmManager] Journal checkpoints stay on the writer: {}", e.what());
        const std::lock_guard lock(checkpointMutex_);
        // From here on wakeCheckpointer returns false and later checkpoints run on the writer.
        checkpointFailed_ = true;
        return;
    }
    std::unique_lock lock(checkpointMutex_);
    for (;;) {
        // The condition is tested before sleeping, so a request made before the thread got here is
        // not lost.
        checkpointWake_.wait(lock, [this] { return checkpointDue_ || stopping_; });
        // Stopping wins over a checkpoint that is due; committed pages not yet copied remain valid
        // in the WAL.
        if (stopping_) return;
        // Cleared before the copy starts, so a commit arriving during it sets the flag again and
        // causes another round. The mutex is released for the copy, otherwise the writer would
        // block in wakeCheckpointer.
        checkpointDue_ = false;
        lock.unlock();
        const int rc = sqlite3_wal_checkpoint_v2(db->getHandle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        // Busy is an ordinary outcome, for instance when another connection is checkpointing; a
        // later round picks up the remaining pages.
        if (rc != SQLITE_OK && rc != SQLITE_BUSY)
            spdlog::warn("[AlarmManager] Journal checkpoint failed: {}", sqlite3_errstr(rc));
        lock.lock();
    }
}

namespace {

// Marks the updates that run may skip. An empty result, given for fewer than two jobs, means that
// none is skipped. The set holds views into the ids of the jobs, so the span must not change
// meanwhile.
std::vector<bool> supersededUpdates(std::span<const JournalJob> jobs) {
    std::vector<bool> superseded;
    if (jobs.size() < 2) return superseded;
    superseded.resize(jobs.size());
    // Every update sets the same columns of its row, so within one commit an
    // update followed by another of the same row leaves nothing of its own:
    // a chattering alarm costs one statement a commit, not one a change. An
    // insert of the id in between ends the run (it would have to see the
    // earlier update's row).
    std::unordered_set<std::string_view> updatedLater;
    updatedLater.reserve(jobs.size());
    // Goes from last to first so that the set holds the ids updated later in the batch. For
    // updates of a, b, a, the last two enter new ids and are kept, and the first finds a present
    // and is marked. For update a, insert a, update a, the insert removes the id again, so both
    // updates are kept.
    for (std::size_t i = jobs.size(); i-- > 0;) {
        if (const auto* update = std::get_if<JournalUpdate>(&jobs[i])) {
            superseded[i] = !updatedLater.insert(update->row.id).second;
        } else if (const auto* insert = std::get_if<JournalInsert>(&jobs[i])) {
            updatedLater.erase(insert->row.id);
        }
    }
    return superseded;
}

}  // namespace

// Expects mutex_ to be held and db_ to be open, as run ensures. The persist functions catch their
// own exceptions, so a failing job does not end the batch.
void AlarmJournal::runOne(const JournalJob& job) {
    SQLite::Database& db = *db_;
    std::visit(Overloaded{
                   [&](const JournalInsert& j) { persistInsert(db, insert_, j.row); },
                   [&](const JournalUpdate& j) { persistUpdate(db, update_, j.row); },
                   [&](const ShelfSave& j) { persistShelveSave(db, j.key, *j.shelf); },
                   [&](const ShelfDelete& j) { persistShelveDelete(db, j.key); },
                   [&](const ShelveLogAppend& j) { persistShelveLog(db, *j.entry); },
               },
               job);
}

void AlarmJournal::run(std::span<const JournalJob> jobs) {
    std::lock_guard lock(mutex_);
    if (!db_ || jobs.empty()) return;
    // One commit for a burst of changes; each statement still fails alone.
    // The write lock is taken for the whole batch at its start (waiting for
    // another holder as long as the busy timeout), so no statement of it
    // can find the file locked and lose its row.
    std::unique_ptr<SQLite::Transaction> transaction;
    // A single statement is already a transaction of its own in SQLite. If the explicit one cannot
    // begin, the loop below still runs and each statement commits by itself.
    if (jobs.size() > 1) {
        try {
            transaction = std::make_unique<SQLite::Transaction>(*db_, SQLite::TransactionBehavior::IMMEDIATE);
        } catch (const std::exception& e) {
            spdlog::error("[AlarmManager] Journal transaction could not begin: {}", e.what());
        }
    }
    const std::vector<bool> superseded = supersededUpdates(jobs);
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        // The jobs were written on other threads: ask for a later one early,
        // so its memory is on its way while this one runs.
        if (i + 2 * kPrefetchAhead < jobs.size()) prefetchJob(jobs[i + 2 * kPrefetchAhead]);
        // Both bounds are tested by adding to i rather than subtracting from the size, which would
        // wrap around for small batches.
        if (i + kPrefetchAhead < jobs.size()) prefetchRowTexts(jobs[i + kPrefetchAhead]);
        if (!superseded.empty() && superseded[i]) continue;
        runOne(jobs[i]);
    }
    if (transaction) {
        try {
            // onWalCommit runs inside this call. If the commit throws, the transaction object
            // rolls back when it is destroyed, which happens before the lock is released because
            // it was declared after it.
            transaction->commit();
        } catch (const std::exception& e) {
            spdlog::error("[AlarmManager] Journal commit failed, {} change(s) lost: {}", jobs.size(), e.what());
        }
    }
}

// The filters are switched off by value: load(100, 0, 5000, true) has no lower bound, keeps
// activations up to and including 5000 ms and returns only open rows. Binding goes by the
// parameter's number, not its place in the text, so the limit is 3 although it comes last. The
// query compares against the stored text 'unacknowledged', as pruneBatch does, so a change of that
// state name must reach both.
std::vector<AlarmRecord> AlarmJournal::load(std::int32_t limit, std::int64_t fromMs, std::int64_t toMs,
                                            bool openOnly) const {
    std::vector<AlarmRecord> rows;
    std::lock_guard lock(mutex_);
    if (!db_) return rows;
    try {
        SQLite::Statement st(*db_,
                             "SELECT id,tag_path,limit_key,message,priority,state,active,active_time,ack_time,acked_by "
                             "FROM alarm_journal WHERE (?1 = 0 OR active_time >= ?1) AND (?2 = 0 OR active_time <= ?2) "
                             "AND (?4 = 0 OR active = 1 OR state = 'unacknowledged') ORDER BY active_time DESC LIMIT ?3");
        st.bind(1, static_cast<int64_t>(fromMs));
        st.bind(2, static_cast<int64_t>(toMs));
        st.bind(3, limit);
        st.bind(4, openOnly ? 1 : 0);
        while (st.executeStep()) {
            AlarmRecord r;
            r.id = st.getColumn(0).getString();
            r.tagPath = st.getColumn(1).getString();
            r.limitKey = st.getColumn(2).getString();
            r.message = st.getColumn(3).getString();
            r.priority = alarmPriorityFromName(st.getColumn(4).getString());
            r.state = alarmStateFromName(st.getColumn(5).getString());
            r.active = st.getColumn(6).getInt64() != 0;
            r.activeTime = millisToAlarmTime(st.getColumn(7).getInt64());
            r.ackTime = millisToAlarmTime(st.getColumn(8).getInt64());
            r.ackedBy = st.getColumn(9).getString();
            rows.push_back(std::move(r));
        }
    } catch (const std::exception& e) {
        // Rows read before the error are still returned, so a short result does not prove that the
        // journal holds no more.
        spdlog::error("[AlarmManager] loadJournal failed: {}", e.what());
    }
    return rows;
}

// Newest first; entries logged in the same millisecond are ordered by id, the later insert
// leading. A negative limit returns all rows, as SQLite treats it as no limit.
std::vector<AlarmShelveLogEntry> AlarmJournal::shelveLog(std::int32_t limit) const {
    std::vector<AlarmShelveLogEntry> rows;
    std::lock_guard lock(mutex_);
    if (!db_) return rows;
    try {
        SQLite::Statement st(*db_,
                             "SELECT id,log_time,event,alarm_id,tag_path,limit_key,username,reason,duration_ms,automatic "
                             "FROM alarm_shelve_log ORDER BY log_time DESC, id DESC LIMIT ?");
        st.bind(1, limit);
        while (st.executeStep()) {
            AlarmShelveLogEntry e;
            e.id = st.getColumn(0).getInt64();
            e.time = millisToAlarmTime(st.getColumn(1).getInt64());
            e.event = st.getColumn(2).getString();
            e.alarmId = st.getColumn(3).getString();
            e.tagPath = st.getColumn(4).getString();
            e.limitKey = st.getColumn(5).getString();
            e.user = st.getColumn(6).getString();
            e.reason = st.getColumn(7).getString();
            e.durationMs = st.getColumn(8).getInt64();
            e.automatic = st.getColumn(9).getInt64() != 0;
            rows.push_back(std::move(e));
        }
    } catch (const std::exception& e) {
        spdlog::error("[AlarmManager] getShelveLog failed: {}", e.what());
    }
    return rows;
}

// There is no filter on the expiry time, so shelves that have already run out are returned too and
// the caller has to compare expiresAt itself.
std::map<std::string, AlarmShelf> AlarmJournal::loadShelves() const {
    std::map<std::string, AlarmShelf> shelves;
    std::lock_guard lock(mutex_);
    if (!db_) return shelves;
    try {
        SQLite::Statement st(*db_,
                             "SELECT shelf_key,alarm_id,tag_path,limit_key,message,priority,shelved_by,reason,shelved_at,"
                             "expires_at FROM alarm_shelves");
        while (st.executeStep()) {
            AlarmShelf s;
            s.alarmId = st.getColumn(1).getString();
            s.tagPath = st.getColumn(2).getString();
            s.limitKey = st.getColumn(3).getString();
            s.message = st.getColumn(4).getString();
            s.priority = alarmPriorityFromName(st.getColumn(5).getString());
            s.shelvedBy = st.getColumn(6).getString();
            s.reason = st.getColumn(7).getString();
            s.shelvedAt = millisToAlarmTime(st.getColumn(8).getInt64());
            s.expiresAt = millisToAlarmTime(st.getColumn(9).getInt64());
            shelves.emplace(st.getColumn(0).getString(), std::move(s));
        }
    } catch (const std::exception& e) {
        spdlog::error("[AlarmManager] loadShelves failed: {}", e.what());
    }
    return shelves;
}

// Removes the oldest rows first and holds mutex_ for one batch only, so writers get a turn between
// calls. With 1200 matching journal rows and a batch size of 500, successive calls return 500,
// 500, 200 and 0. Rows that are active or unacknowledged are kept whatever their age, and a row
// exactly at the cutoff stays.
std::int64_t AlarmJournal::pruneBatch(std::int64_t cutoffMs, std::int64_t batchSize) {
    std::lock_guard lock(mutex_);
    if (!db_) return 0;
    try {
        // The rows are picked in a subquery because SQLite accepts LIMIT directly on a DELETE only
        // when built with a special option.
        SQLite::Statement journal(*db_,
                                  "DELETE FROM alarm_journal WHERE rowid IN (SELECT rowid FROM alarm_journal WHERE "
                                  "active = 0 AND state != 'unacknowledged' AND active_time < ? ORDER BY active_time "
                                  "LIMIT ?)");
        journal.bind(1, static_cast<int64_t>(cutoffMs));
        journal.bind(2, static_cast<int64_t>(batchSize));
        const int removed = journal.exec();
        // The shelving log has no open entries to protect, so age alone decides. This delete
        // commits separately from the one above and has a batch limit of its own.
        SQLite::Statement log(*db_,
                              "DELETE FROM alarm_shelve_log WHERE id IN (SELECT id FROM alarm_shelve_log WHERE log_time "
                              "< ? ORDER BY log_time LIMIT ?)");
        log.bind(1, static_cast<int64_t>(cutoffMs));
        log.bind(2, static_cast<int64_t>(batchSize));
        log.exec();
        return removed;
    } catch (const std::exception& e) {
        spdlog::error("[AlarmManager] pruneJournalBatch failed: {}", e.what());
        return 0;
    }
}

}  // namespace arvane::alarms
