#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace SQLite {
class Database;
class Statement;
}

namespace arvane::security {

// One row of the audit trail as a query returns it; the order of the list
// carries the row id.
struct AuditEntry {
    std::string timestamp;
    std::string username;
    std::string role;
    std::string action;
    std::string target;
    std::string result;
    std::string ip;
    std::string oldValue;
    std::string newValue;
};

// A query limit of zero or below asks for this many rows; above the cap the
// cap applies.
inline constexpr int kAuditQueryDefaultLimit = 200;
inline constexpr int kAuditQueryMaxLimit = 5000;

// The audit trail in the table audit_events of its own SQLite database. A
// write never fails towards its caller: a refused row is counted in
// writeFailures() and logged as a gap in the trail.
//
// One writer thread commits the rows in groups: the rows that arrive while a
// commit runs go into the next transaction. The completions of a committed
// group that would hold the writer up (many rows, or costly completions such
// as the replies of tag writes) run in order on a second thread while the
// writer goes on to the next commit; cheap ones run on the writer. A caller
// either waits for its own row (log, logChange; a web handler's thread
// instead holds its request's reply until the row is in, core::ReplyFence)
// or hands over a completion that runs once the row is committed (logAsync,
// logChangeAsync), so a reply
// that follows an audit row never gets ahead of it, and a killed process
// loses no row it has answered for, while a web thread never waits on the
// database.
class AuditLogger final {
public:
    // Runs on the writer or the completion thread once the row is committed
    // (true) or counted as a failure (false), in the order the rows were
    // logged. It must not block; a row it logs itself is queued without
    // waiting.
    using Committed = std::function<void(bool committed)>;

    // Opens or creates the database (WAL, a few seconds of busy timeout) and
    // brings the schema up to date. Throws the database library's error.
    explicit AuditLogger(const std::string& path);
    // Writes what is still queued, runs its completions, then closes.
    ~AuditLogger();
    AuditLogger(const AuditLogger&) = delete;
    AuditLogger& operator=(const AuditLogger&) = delete;

    void log(const std::string& username, const std::string& role, const std::string& action,
             const std::string& target, const std::string& result, const std::string& ip) noexcept;
    void logChange(const std::string& username, const std::string& role, const std::string& action,
                   const std::string& target, const std::string& result, const std::string& ip,
                   const std::string& oldValue, const std::string& newValue) noexcept;

    void logAsync(std::string username, std::string role, std::string action, std::string target,
                  std::string result, std::string ip, Committed committed) noexcept;
    void logChangeAsync(std::string username, std::string role, std::string action, std::string target,
                        std::string result, std::string ip, std::string oldValue, std::string newValue,
                        Committed committed) noexcept;

    // Why a row was not committed, for its completion to tell its caller: a
    // full disk is said apart from other failures.
    struct WriteFailure {
        bool storageFull = false;
        std::string reason;  // empty when the row was committed
    };
    // Inside a Committed callback: why its row failed. Elsewhere empty.
    static WriteFailure failureOfCompletion();

    // Audit writes that failed since the process started.
    std::uint64_t writeFailures() const noexcept { return writeFailures_.load(); }

    // Newest first. Empty bounds and user mean no filter; bounds are inclusive
    // timestamp texts or 1-15 digit epoch milliseconds. Database errors are
    // logged and the rows read so far returned.
    std::vector<AuditEntry> query(const std::string& from, const std::string& to, const std::string& user,
                                  int limit) const;

    // Deletes at most batchSize of the oldest rows stamped before the cutoff's
    // whole second; returns how many went (0 also on error).
    std::int64_t purgeOlderThan(std::chrono::system_clock::time_point cutoff, std::size_t batchSize) noexcept;

private:
    struct QueuedRow {
        const char* kind = "event";
        bool change = false;
        // username, role, action, target, result, ip, then the old and new
        // values of a change.
        std::array<std::string, 8> values;
        Committed committed;
        std::string error;  // empty when the row was committed
        bool storageFull = false;
    };

    void createSchema();
    void enqueue(QueuedRow row) noexcept;
    void waitFor(QueuedRow row) noexcept;
    void writerLoop();
    // Writes the group, and the rows that come while it is inserted, in one
    // transaction; when that fails, row by row, so that only the rows the
    // database refuses are lost.
    void writeGroup(std::vector<QueuedRow>& group) noexcept;
    void insertRowsLocked(const QueuedRow* rows, std::size_t count, const std::string& timestamp);
    void insertGroupLocked(std::vector<QueuedRow>& group, std::size_t from, const std::string& timestamp);
    void completionLoop();
    void runCompletions(std::vector<QueuedRow>& group) noexcept;
    void completeOne(QueuedRow& row) noexcept;
    void recordWriteFailure(const char* kind, const std::string& action, const std::string& error) noexcept;

    std::unique_ptr<SQLite::Database> db_;
    // One row, and kInsertRun rows, of all the columns (an event's values are
    // empty, as their defaults).
    std::unique_ptr<SQLite::Statement> insertOne_;
    std::unique_ptr<SQLite::Statement> insertRun_;
    mutable std::mutex mutex_;  // the connection and its statements
    std::atomic<std::uint64_t> writeFailures_{0};

    // Rows waiting for the next commit. Each connection has at most one
    // request in flight, so the queue is bounded by the connection limits
    // of the callers.
    std::mutex queueMutex_;
    std::condition_variable queued_;
    std::vector<QueuedRow> queue_;
    bool stopping_ = false;
    bool writerStopped_ = false;  // set by the writer as it ends; rows are refused from then on
    std::thread writer_;

    // Committed groups whose completions have not run yet.
    std::mutex completionMutex_;
    std::condition_variable completionQueued_;
    std::vector<std::vector<QueuedRow>> completions_;
    bool writerDone_ = false;
    bool completing_ = false;  // the completion thread is running groups
    // What one row's completion took when last measured, wherever it ran.
    std::atomic<std::int64_t> completionNsPerRow_{0};
    std::thread completer_;
};

// Milliseconds since the epoch as "%Y-%m-%dT%H:%M:%SZ" (UTC, whole seconds,
// rounded toward the earlier second).
std::string formatUtcMillis(std::int64_t millis);
std::string nowUtcTimestamp();

// 1 to 15 ASCII digits are epoch milliseconds and become a timestamp text;
// anything else is returned unchanged.
std::string normaliseTimeBound(const std::string& text);

}  // namespace arvane::security
