#include "security/AuditLogger.h"

#include <algorithm>
#include <ctime>
#include <iterator>

#include <SQLiteCpp/SQLiteCpp.h>
#include <spdlog/spdlog.h>

#include "core/base/ReplyFence.h"
#include "core/base/SqliteFile.h"
#include "core/base/StorageFull.h"
#include "security/WalWriteBatching.h"

namespace arvane::security {
namespace {

// Another connection holding the file (a backup, the sqlite3 tool) is waited
// for this long before a write is given up and counted as a gap.
constexpr int kBusyTimeoutMs = 5000;

// A large group's completions go to the completion thread even before their
// cost has been measured.
constexpr std::size_t kLargeGroup = 64;
// Completions expected to take longer than this go to the completion thread,
// so the next commit does not wait for them; shorter ones run on the writer,
// which spares their callers a thread wake-up. A tag write's reply costs
// about 10 µs, a waiting caller's wake-up a few.
constexpr std::int64_t kHandOverNs = 50'000;
// Rows that come while a commit's rows are inserted join it up to this many,
// so a commit under a flood of writers still ends.
constexpr std::size_t kMaxGroupRows = 4096;
// Rows a multi-row insert carries. Every batch goes in such inserts as far
// as it fills them: the statement's own work, the AUTOINCREMENT counter's
// update among it, is then paid once a run, and the inserts are on the path
// of every writer that waits for the commit.
constexpr std::size_t kInsertRun = 16;
constexpr int kColumns = 9;

std::string insertSql(std::size_t rows) {
    std::string sql =
        "INSERT INTO audit_events (timestamp, username, role, action, target, result, ip, old_value, new_value) "
        "VALUES ";
    for (std::size_t i = 0; i < rows; ++i) sql += i == 0 ? "(?, ?, ?, ?, ?, ?, ?, ?, ?)" : ", (?, ?, ?, ?, ?, ?, ?, ?, ?)";
    return sql;
}

bool hasColumn(SQLite::Database& db, const std::string& column) {
    SQLite::Statement info(db, "PRAGMA table_info(audit_events)");
    while (info.executeStep()) {
        if (info.getColumn(1).getString() == column) return true;
    }
    return false;
}

}  // namespace

std::string formatUtcMillis(std::int64_t millis) {
    std::int64_t seconds = millis / 1000;
    if (millis % 1000 < 0) --seconds;
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm parts{};
    ::gmtime_r(&t, &parts);
    char buffer[32] = {};
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return buffer;
}

std::string nowUtcTimestamp() {
    const auto now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
    return formatUtcMillis(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
}

std::string normaliseTimeBound(const std::string& text) {
    if (text.empty() || text.size() > 15) return text;
    for (const char c : text)
        if (c < '0' || c > '9') return text;
    return formatUtcMillis(std::stoll(text));
}

AuditLogger::AuditLogger(const std::string& path)
    : db_(std::make_unique<SQLite::Database>(core::openSqliteDatabase(
          path, {.busyTimeoutMs = kBusyTimeoutMs, .vfs = walWriteBatchingVfs()}))) {
    createSchema();
    insertOne_ = std::make_unique<SQLite::Statement>(*db_, insertSql(1));
    insertRun_ = std::make_unique<SQLite::Statement>(*db_, insertSql(kInsertRun));
    spdlog::info("[AuditLogger] opened '{}'.", path);
    completer_ = std::thread([this] { completionLoop(); });
    writer_ = std::thread([this] { writerLoop(); });
}

AuditLogger::~AuditLogger() {
    {
        std::lock_guard lock(queueMutex_);
        stopping_ = true;
    }
    queued_.notify_one();
    writer_.join();
    {
        std::lock_guard lock(completionMutex_);
        writerDone_ = true;
    }
    completionQueued_.notify_one();
    completer_.join();
}

void AuditLogger::createSchema() {
    db_->exec(
        "CREATE TABLE IF NOT EXISTS audit_events ("
        "id INTEGER PRIMARY KEY AUTOINCREMENT, "
        "timestamp TEXT NOT NULL, "
        "username TEXT NOT NULL, "
        "role TEXT NOT NULL DEFAULT '', "
        "action TEXT NOT NULL, "
        "target TEXT NOT NULL DEFAULT '', "
        "result TEXT NOT NULL DEFAULT 'success', "
        "ip TEXT NOT NULL DEFAULT '', "
        "old_value TEXT NOT NULL DEFAULT '', "
        "new_value TEXT NOT NULL DEFAULT '')");
    // Tables written before value changes were recorded lack the two last columns.
    if (!hasColumn(*db_, "old_value")) {
        db_->exec("ALTER TABLE audit_events ADD COLUMN old_value TEXT NOT NULL DEFAULT ''");
    }
    if (!hasColumn(*db_, "new_value")) {
        db_->exec("ALTER TABLE audit_events ADD COLUMN new_value TEXT NOT NULL DEFAULT ''");
    }
    db_->exec("CREATE INDEX IF NOT EXISTS idx_audit_ts ON audit_events(timestamp)");
    db_->exec("CREATE INDEX IF NOT EXISTS idx_audit_user ON audit_events(username)");
}

void AuditLogger::log(const std::string& username, const std::string& role, const std::string& action,
                      const std::string& target, const std::string& result, const std::string& ip) noexcept {
    try {
        waitFor(QueuedRow{"event", false, {username, role, action, target, result, ip, {}, {}}, {}, {}});
    } catch (...) {
        recordWriteFailure("event", action, "out of memory");
    }
}

void AuditLogger::logChange(const std::string& username, const std::string& role, const std::string& action,
                            const std::string& target, const std::string& result, const std::string& ip,
                            const std::string& oldValue, const std::string& newValue) noexcept {
    try {
        waitFor(QueuedRow{"tag-write event", true, {username, role, action, target, result, ip, oldValue, newValue},
                          {}, {}});
    } catch (...) {
        recordWriteFailure("tag-write event", action, "out of memory");
    }
}

void AuditLogger::logAsync(std::string username, std::string role, std::string action, std::string target,
                           std::string result, std::string ip, Committed committed) noexcept {
    enqueue(QueuedRow{"event",
                      false,
                      {std::move(username), std::move(role), std::move(action), std::move(target), std::move(result),
                       std::move(ip), {}, {}},
                      std::move(committed),
                      {}});
}

void AuditLogger::logChangeAsync(std::string username, std::string role, std::string action, std::string target,
                                 std::string result, std::string ip, std::string oldValue, std::string newValue,
                                 Committed committed) noexcept {
    enqueue(QueuedRow{"tag-write event",
                      true,
                      {std::move(username), std::move(role), std::move(action), std::move(target), std::move(result),
                       std::move(ip), std::move(oldValue), std::move(newValue)},
                      std::move(committed),
                      {}});
}

void AuditLogger::enqueue(QueuedRow row) noexcept {
    try {
        bool wake = false;
        bool refused = false;
        {
            std::lock_guard lock(queueMutex_);
            // Nobody would ever write it, nor answer its caller.
            if (writerStopped_) {
                refused = true;
            } else {
                queue_.push_back(std::move(row));
                wake = queue_.size() == 1;
            }
        }
        if (refused) {
            row.error = "the audit writer has stopped";
            recordWriteFailure(row.kind, row.values[2], row.error);
            completeOne(row);
        }
        if (wake) queued_.notify_one();
    } catch (...) {
        recordWriteFailure(row.kind, row.values[2], "out of memory");
        row.error = "out of memory";
        completeOne(row);
    }
}

void AuditLogger::waitFor(QueuedRow row) noexcept {
    // A completion that logs must not hold up the completions behind it, and
    // the writer cannot wait for a commit it has to make itself.
    const auto self = std::this_thread::get_id();
    if (self == completer_.get_id() || self == writer_.get_id()) return enqueue(std::move(row));
    // A web handler's thread goes on serving: its reply waits for the row instead.
    if (auto fence = core::ReplyFence::current()) {
        row.committed = [release = fence->hold()](bool) { release(); };
        return enqueue(std::move(row));
    }
    struct Done {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
    } done;
    row.committed = [&done](bool) {
        std::lock_guard lock(done.mutex);
        done.done = true;
        done.cv.notify_one();
    };
    enqueue(std::move(row));
    std::unique_lock lock(done.mutex);
    done.cv.wait(lock, [&] { return done.done; });
}

void AuditLogger::writerLoop() {
    std::vector<QueuedRow> group;
    for (;;) {
        {
            std::unique_lock lock(queueMutex_);
            queued_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) {  // stopping, and everything is written
                writerStopped_ = true;
                return;
            }
            group.swap(queue_);
        }
        writeGroup(group);
        for (QueuedRow& row : group) {
            if (!row.error.empty()) recordWriteFailure(row.kind, row.values[2], row.error);
        }
        // Either way the completions run in commit order.
        const auto expected =
            static_cast<std::int64_t>(group.size()) * completionNsPerRow_.load(std::memory_order_relaxed);
        bool handOver = false;
        {
            std::lock_guard lock(completionMutex_);
            handOver = group.size() >= kLargeGroup || expected > kHandOverNs || completing_ || !completions_.empty();
            if (handOver) completions_.push_back(std::move(group));
        }
        if (handOver) {
            completionQueued_.notify_one();
            group = {};
        } else {
            runCompletions(group);
            group.clear();
        }
    }
}

namespace {
// The row whose completion runs on this thread, for failureOfCompletion().
thread_local const AuditLogger::WriteFailure* tCompletionFailure = nullptr;
}  // namespace

AuditLogger::WriteFailure AuditLogger::failureOfCompletion() {
    return tCompletionFailure ? *tCompletionFailure : WriteFailure{};
}

void AuditLogger::completeOne(QueuedRow& row) noexcept {
    if (!row.committed) return;
    WriteFailure failure{row.storageFull, row.error};
    const WriteFailure* outer = tCompletionFailure;
    tCompletionFailure = &failure;
    try {
        row.committed(row.error.empty());
    } catch (const std::exception& e) {
        spdlog::error("[AuditLogger] a commit completion threw: {}", e.what());
    } catch (...) {
        spdlog::error("[AuditLogger] a commit completion threw a non-standard exception");
    }
    tCompletionFailure = outer;
}

void AuditLogger::runCompletions(std::vector<QueuedRow>& group) noexcept {
    if (group.empty()) return;
    const auto started = std::chrono::steady_clock::now();
    for (QueuedRow& row : group) completeOne(row);
    const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started);
    completionNsPerRow_.store(took.count() / static_cast<std::int64_t>(group.size()), std::memory_order_relaxed);
}

void AuditLogger::completionLoop() {
    std::vector<std::vector<QueuedRow>> groups;
    for (;;) {
        {
            std::unique_lock lock(completionMutex_);
            completionQueued_.wait(lock, [this] { return writerDone_ || !completions_.empty(); });
            if (completions_.empty()) return;  // the writer has stopped and everything has run
            groups.swap(completions_);
            completing_ = true;
        }
        for (std::vector<QueuedRow>& group : groups) runCompletions(group);
        groups.clear();
        std::lock_guard lock(completionMutex_);
        completing_ = false;
    }
}

void AuditLogger::insertRowsLocked(const QueuedRow* rows, std::size_t count, const std::string& timestamp) {
    SQLite::Statement& insert = count == kInsertRun ? *insertRun_ : *insertOne_;
    insert.tryReset();
    for (std::size_t r = 0; r < count; ++r) {
        const QueuedRow& row = rows[r];
        const int first = static_cast<int>(r) * kColumns + 1;
        // No copy: the rows outlive the statement's run.
        insert.bindNoCopy(first, timestamp);
        const std::size_t values = row.change ? 8 : 6;
        for (std::size_t i = 0; i < values; ++i) insert.bindNoCopy(first + 1 + static_cast<int>(i), row.values[i]);
        for (std::size_t i = values; i < 8; ++i) insert.bind(first + 1 + static_cast<int>(i), "");
    }
    insert.exec();
    insert.tryReset();
    insert.clearBindings();
}

void AuditLogger::insertGroupLocked(std::vector<QueuedRow>& group, std::size_t from, const std::string& timestamp) {
    std::size_t done = from;
    for (; group.size() - done >= kInsertRun; done += kInsertRun)
        insertRowsLocked(&group[done], kInsertRun, timestamp);
    for (; done < group.size(); ++done) insertRowsLocked(&group[done], 1, timestamp);
}

void AuditLogger::writeGroup(std::vector<QueuedRow>& group) noexcept {
    const auto errorText = [](const std::exception* e) { return e ? std::string(e->what()) : "unknown error"; };
    std::lock_guard lock(mutex_);
    // Stamped under the lock so timestamps never decrease in id order.
    std::string timestamp;
    try {
        timestamp = nowUtcTimestamp();
        SQLite::Transaction transaction(*db_);
        insertGroupLocked(group, 0, timestamp);
        // Rows that came while these were inserted join this commit rather
        // than wait through it: the commit's sync, not the inserts, is what
        // each of their writers waits for.
        for (;;) {
            const std::size_t inserted = group.size();
            {
                std::lock_guard queueLock(queueMutex_);
                if (queue_.empty() || group.size() >= kMaxGroupRows) break;
                group.insert(group.end(), std::make_move_iterator(queue_.begin()),
                             std::make_move_iterator(queue_.end()));
                queue_.clear();
            }
            timestamp = nowUtcTimestamp();
            insertGroupLocked(group, inserted, timestamp);
        }
        transaction.commit();
        return;
    } catch (...) {
        // The transaction rolled back; the rows are tried one by one below.
    }
    for (QueuedRow& row : group) {
        try {
            if (timestamp.empty()) timestamp = nowUtcTimestamp();
            insertRowsLocked(&row, 1, timestamp);
        } catch (const std::exception& e) {
            row.error = errorText(&e);
            row.storageFull = core::isStorageFull(e);
        } catch (...) {
            row.error = errorText(nullptr);
        }
        if (!row.error.empty()) {
            insertOne_->tryReset();
            insertRun_->tryReset();
        }
    }
}

void AuditLogger::recordWriteFailure(const char* kind, const std::string& action, const std::string& error) noexcept {
    const std::uint64_t count = ++writeFailures_;
    try {
        spdlog::error(
            "[AuditLogger] failed to write {} '{}': {} ({} audit write(s) have failed since start; the audit trail has a gap)",
            kind, action, error, count);
    } catch (...) {
    }
}

std::vector<AuditEntry> AuditLogger::query(const std::string& from, const std::string& to, const std::string& user,
                                           int limit) const {
    const std::string lower = normaliseTimeBound(from);
    const std::string upper = normaliseTimeBound(to);
    // Zero or a negative limit would read the whole table.
    const int effectiveLimit = limit <= 0 ? kAuditQueryDefaultLimit : std::min(limit, kAuditQueryMaxLimit);

    std::vector<AuditEntry> entries;
    try {
        std::lock_guard lock(mutex_);
        std::string sql =
            "SELECT timestamp, username, role, action, target, result, ip, old_value, new_value "
            "FROM audit_events WHERE 1=1";
        if (!lower.empty()) sql += " AND timestamp >= ?";
        if (!upper.empty()) sql += " AND timestamp <= ?";
        if (!user.empty()) sql += " AND username = ?";
        sql += " ORDER BY id DESC LIMIT ?";

        SQLite::Statement select(*db_, sql);
        int index = 1;
        if (!lower.empty()) select.bind(index++, lower);
        if (!upper.empty()) select.bind(index++, upper);
        if (!user.empty()) select.bind(index++, user);
        select.bind(index, effectiveLimit);
        while (select.executeStep()) {
            AuditEntry entry;
            entry.timestamp = select.getColumn(0).getString();
            entry.username = select.getColumn(1).getString();
            entry.role = select.getColumn(2).getString();
            entry.action = select.getColumn(3).getString();
            entry.target = select.getColumn(4).getString();
            entry.result = select.getColumn(5).getString();
            entry.ip = select.getColumn(6).getString();
            entry.oldValue = select.getColumn(7).getString();
            entry.newValue = select.getColumn(8).getString();
            entries.push_back(std::move(entry));
        }
    } catch (const std::exception& e) {
        spdlog::error("[AuditLogger] query failed: {}", e.what());
    }
    return entries;
}

std::int64_t AuditLogger::purgeOlderThan(std::chrono::system_clock::time_point cutoff, std::size_t batchSize) noexcept {
    if (batchSize == 0) return 0;
    try {
        const auto millis =
            std::chrono::duration_cast<std::chrono::milliseconds>(cutoff.time_since_epoch()).count();
        std::lock_guard lock(mutex_);
        SQLite::Statement purge(*db_,
                                "DELETE FROM audit_events WHERE id IN (SELECT id FROM audit_events "
                                "WHERE timestamp < ? ORDER BY timestamp LIMIT ?)");
        purge.bind(1, formatUtcMillis(static_cast<std::int64_t>(millis)));
        purge.bind(2, static_cast<std::int64_t>(batchSize));
        return purge.exec();
    } catch (const std::exception& e) {
        try {
            spdlog::error("[AuditLogger] retention prune failed: {}", e.what());
        } catch (...) {
        }
    } catch (...) {
    }
    return 0;
}

}  // namespace arvane::security
