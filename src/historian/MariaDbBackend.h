#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "historian/IHistorianBackend.h"
#include "historian/MariaDbSession.h"
#include "historian/ServerBackendSettings.h"

namespace arvane::historian {

// A history connection kept on a MariaDB server (its C API). The table holds
// one connection's rows, so the connection filter of the reads is ignored;
// tag paths compare byte for byte (binary collation), as in the other
// history databases. Reads run in autocommit; each write is one explicit
// transaction.
//
// One mutex serialises every use of the connection: it runs one statement
// at a time, and a read never sees half of a store.
class MariaDbBackend final : public IHistorianBackend {
public:
    explicit MariaDbBackend(MariaDbSettings settings);
    ~MariaDbBackend() override;
    MariaDbBackend(const MariaDbBackend&) = delete;
    MariaDbBackend& operator=(const MariaDbBackend&) = delete;

    std::string backendType() const override { return "MariaDB"; }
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

private:
    bool connectLocked();
    void migrate();
    // A caller's query inside a read-only transaction, so the server itself
    // refuses any change whatever the statement hides.
    MariaDbRows runReadOnly(const std::string& sql, const std::vector<MariaDbValue>& params, const char* what);
    std::int32_t runWrite(const std::string& sql, const std::vector<MariaDbValue>& params, const char* what);
    std::vector<HistoryRecord> readRows(const std::string& sql, const std::vector<MariaDbValue>& params,
                                        const std::string& tagPath, const char* what);

    const MariaDbSettings settings_;
    mutable std::mutex mutex_;
    std::unique_ptr<MariaDbSession> session_;
};

}  // namespace arvane::historian
