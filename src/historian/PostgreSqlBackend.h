#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "historian/IHistorianBackend.h"
#include "historian/ServerBackendSettings.h"

struct pg_conn;
struct pg_result;

namespace arvane::historian {

// A history connection kept on a PostgreSQL server (libpq). The table holds
// one connection's rows, so the connection filter of the reads is ignored.
//
// One mutex serialises every use of the libpq connection: a connection runs
// one statement at a time, and a read never sees half of a store.
class PostgreSqlBackend final : public IHistorianBackend {
public:
    explicit PostgreSqlBackend(PostgreSqlSettings settings);
    ~PostgreSqlBackend() override;
    PostgreSqlBackend(const PostgreSqlBackend&) = delete;
    PostgreSqlBackend& operator=(const PostgreSqlBackend&) = delete;

    std::string backendType() const override { return "PostgreSQL"; }
    std::string describe() const override { return describeServer(settings_); }
    bool filtersByConnection() const override { return false; }

    bool connect() override;
    void disconnect() override;
    bool isConnected() const override;
    bool reconnect() override;

    void store(std::span<const HistoryRecord> records) override;

    std::vector<HistoryRecord> queryRange(const std::string& tagPath, TimePoint from, TimePoint to,
                                          const std::string& connectionFilter,
                                          std::size_t maxRows = kNoRowLimit) override;
    std::optional<HistoryRecord> queryLatest(const std::string& tagPath, const std::string& connectionFilter) override;
    void pruneExpired(TimePoint cutoff) override;
    std::uint64_t pruneExpiredBatch(TimePoint cutoff, std::uint64_t maxRows, bool fullScan) override;
    std::vector<std::string> getAllPaths(const std::string& connectionFilter) override;
    std::vector<AggregatedBucket> queryAggregated(const std::string& tagPath, TimePoint from, TimePoint to,
                                                  std::int32_t buckets, const std::string& connectionFilter) override;
    std::optional<HistoryRecord> queryPreceding(const std::string& tagPath, TimePoint before,
                                                const std::string& connectionFilter) override;
    HistoryPage queryRangePage(const std::string& tagPath, TimePoint from, TimePoint to, std::size_t limit,
                               std::int64_t cursorSecond, std::int64_t cursorId,
                               const std::string& connectionFilter) override;

    std::vector<TextRow> runQuery(const std::string& sql) override;
    std::vector<JsonRow> runQuery(const std::string& sql, const SqlParams& params) override;
    std::int32_t runNonQuery(const std::string& sql) override;
    std::int32_t runNonQuery(const std::string& sql, const SqlParams& params) override;
    std::optional<std::size_t> explainQuery(const std::string& sql, const SqlParams& params) override;

    // The libpq keywords and values `connect` passes, password included; for
    // tests of the TLS mapping.
    std::vector<std::pair<std::string, std::string>> connectionParameters() const;

private:
    using Params = std::vector<std::optional<std::string>>;
    struct ResultDeleter {
        void operator()(pg_result* r) const noexcept;
    };
    using Result = std::unique_ptr<pg_result, ResultDeleter>;

    bool connectLocked();
    void disconnectLocked();
    bool connectedLocked() const;
    void migrate();
    Result exec(const std::string& sql, const Params& params) const;
    std::string lastError() const;
    // Runs a caller's statement; `readOnly` wraps it in a read-only
    // transaction so the server itself refuses any change.
    Result runChecked(const std::string& sql, const Params& params, bool readOnly, const char* what);
    std::vector<HistoryRecord> readRows(const std::string& sql, const Params& params, const std::string& tagPath,
                                        const char* what);

    const PostgreSqlSettings settings_;
    mutable std::mutex mutex_;
    pg_conn* conn_ = nullptr;
};

}  // namespace arvane::historian
