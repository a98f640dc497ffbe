#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace SQLite {
class Database;
class Statement;
}

namespace arvane::api {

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
// Writes commit in groups: the rows of callers that arrive while a commit is
// running go into the next transaction, written by one of them while the
// others wait. Every caller returns only after its own row is committed (or
// counted as a failure), so a reply that follows an audit row never gets
// ahead of it, and a killed process loses no row it has answered for.
class AuditLogger final {
public:
    // Opens or creates the database (WAL, a few seconds of busy timeout) and
    // brings the schema up to date. Throws the database library's error.
    explicit AuditLogger(const std::string& path);
    ~AuditLogger();
    AuditLogger(const AuditLogger&) = delete;
    AuditLogger& operator=(const AuditLogger&) = delete;

    void log(const std::string& username, const std::string& role, const std::string& action,
             const std::string& target, const std::string& result, const std::string& ip) noexcept;
    void logChange(const std::string& username, const std::string& role, const std::string& action,
                   const std::string& target, const std::string& result, const std::string& ip,
                   const std::string& oldValue, const std::string& newValue) noexcept;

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
    // One caller's row, owned by the caller's stack until it is written.
    struct PendingRow {
        const char* kind;
        const std::string* action;
        const std::vector<const std::string*>* values;
        bool done = false;
        std::string error;  // empty when the row was committed
    };

    void createSchema();
    void insert(const char* kind, const std::string& action, const std::vector<const std::string*>& values) noexcept;
    // Writes the group in one transaction; when that fails, row by row, so
    // that only the rows the database refuses are lost. Holds mutex_.
    void writeGroup(const std::vector<PendingRow*>& group) noexcept;
    void insertRowLocked(const PendingRow& row, const std::string& timestamp);
    void recordWriteFailure(const char* kind, const std::string& action, const std::string& error) noexcept;

    std::unique_ptr<SQLite::Database> db_;
    std::unique_ptr<SQLite::Statement> insertEvent_;
    std::unique_ptr<SQLite::Statement> insertChange_;
    mutable std::mutex mutex_;  // the connection and its statements
    std::atomic<std::uint64_t> writeFailures_{0};

    // The group being gathered while a writer commits the one before.
    std::mutex queueMutex_;
    std::condition_variable written_;
    std::vector<PendingRow*> queue_;
    bool writing_ = false;
};

// Milliseconds since the epoch as "%Y-%m-%dT%H:%M:%SZ" (UTC, whole seconds,
// rounded toward the earlier second).
std::string formatUtcMillis(std::int64_t millis);
std::string nowUtcTimestamp();

// 1 to 15 ASCII digits are epoch milliseconds and become a timestamp text;
// anything else is returned unchanged.
std::string normaliseTimeBound(const std::string& text);

}  // namespace arvane::api
