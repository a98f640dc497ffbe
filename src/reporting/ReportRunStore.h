#pragma once
// The history of report runs: one row per run in `report_runs` of
// arvane_report_runs.db and the run's document in the runs folder. After each
// recorded run the oldest runs beyond the retention are deleted, rows and
// files. One mutex serialises all work; callers are web handlers and the
// report scheduler.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace SQLite {
class Database;
}

namespace arvane::reporting {

struct ReportRun {
    std::string id;  // 1-64 of [A-Za-z0-9_-]; the stem of the artifact's file name
    std::string reportId;
    std::string reportName;
    std::string trigger;  // "on-demand" or "scheduled"
    std::string user;
    std::string params;     // compact JSON object text, secrets redacted
    std::string startedAt;  // "%Y-%m-%dT%H:%M:%SZ"
    std::int64_t durationMs = 0;
    std::string status;  // "success" or "failure"
    std::string error;
    std::string artifactPath;  // set by the store
    std::string ext;           // without the dot; "bin" names the file when empty
};

class ReportRunStore final {
public:
    // A failure to open leaves the store closed; it is logged, not thrown.
    ReportRunStore(std::string dbPath, std::string runsDir, std::int32_t retention);
    ~ReportRunStore();
    ReportRunStore(const ReportRunStore&) = delete;
    ReportRunStore& operator=(const ReportRunStore&) = delete;

    bool isOpen() const;
    // The run as stored, or nothing. The artifact is written complete or not
    // at all, and a run whose row cannot be written leaves no file behind.
    // After nothing, core::lastStoreWriteFailedForSpace() tells a full disk.
    std::optional<ReportRun> record(const ReportRun& run, const std::vector<std::uint8_t>& bytes);
    // Newest first; a negative limit means no limit.
    std::vector<ReportRun> list(const std::string& reportName, std::int32_t limit);
    // The same, of the runs recorded for one of `reportIds` only, so that
    // runs of a namesake in another project take none of the limit.
    std::vector<ReportRun> list(const std::string& reportName, const std::vector<std::string>& reportIds,
                                std::int32_t limit);
    std::optional<ReportRun> get(const std::string& id);
    bool remove(const std::string& id);

    // Fresh 32-character lower-case hexadecimal run id.
    static std::string newRunId();
    static bool isValidRunId(const std::string& id);

private:
    void ensureSchema();
    void pruneLocked();
    // Run documents of runs that were killed before their row was written.
    void removeOrphanArtifacts();

    const std::string dbPath_;
    const std::string runsDir_;
    const std::int32_t retention_;
    mutable std::mutex mutex_;
    std::unique_ptr<SQLite::Database> db_;
};

}  // namespace arvane::reporting
