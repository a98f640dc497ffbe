#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace SQLite {
class Database;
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
    void createSchema();
    void insert(const char* kind, const std::string& action, const std::vector<const std::string*>& values) noexcept;
    void recordWriteFailure(const char* kind, const std::string& action, const std::string& error) noexcept;

    std::unique_ptr<SQLite::Database> db_;
    mutable std::mutex mutex_;
    std::atomic<std::uint64_t> writeFailures_{0};
};

// Milliseconds since the epoch as "%Y-%m-%dT%H:%M:%SZ" (UTC, whole seconds,
// rounded toward the earlier second).
std::string formatUtcMillis(std::int64_t millis);
std::string nowUtcTimestamp();

// 1 to 15 ASCII digits are epoch milliseconds and become a timestamp text;
// anything else is returned unchanged.
std::string normaliseTimeBound(const std::string& text);

}  // namespace arvane::api
