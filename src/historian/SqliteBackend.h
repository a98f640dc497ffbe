#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "historian/IHistorianBackend.h"

namespace arvane::historian {

// One page of a connection's rows in the local store-and-forward buffer.
struct BufferPage {
    std::vector<HistoryRecord> records;
    std::vector<std::int64_t> rowIds;
    std::int64_t firstRowId = 0;
    std::int64_t lastRowId = 0;
    std::uint64_t rowsRead = 0;  // undecodable rows included
};

struct DeadLetterEntry {
    HistoryRecord record;
    std::string error;
    std::int32_t attempts = 0;
    std::int64_t failedAt = 0;  // whole seconds
};

// A history database in one SQLite file (WAL). It serves the history
// connections stored in SQLite and, with rows tagged by connection name, the
// registry's local store-and-forward buffer.
//
// Writes go through one read-write connection guarded by its own mutex, reads
// through a second, read-only connection with its own mutex, so a long query
// never holds up a flush and no two threads share a transaction.
class SqliteBackend final : public IHistorianBackend {
public:
    explicit SqliteBackend(std::string path);
    ~SqliteBackend() override;
    SqliteBackend(const SqliteBackend&) = delete;
    SqliteBackend& operator=(const SqliteBackend&) = delete;

    std::string backendType() const override { return "SQLite"; }
    std::string describe() const override { return path_; }

    bool connect() override;
    void disconnect() override;
    bool isConnected() const override { return connected_.load(); }
    bool reconnect() override;

    void store(std::span<const HistoryRecord> records) override;
    std::uint64_t skippedEmptyValues() const override { return skippedEmpty_.load(); }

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
    std::vector<HistoryRecord> queryAllForConnection(const std::string& connectionName, TimePoint from,
                                                     TimePoint to) override;
    void pruneRangeForConnection(const std::string& connectionName, TimePoint upTo) override;

    std::vector<TextRow> runQuery(const std::string& sql) override;
    std::vector<JsonRow> runQuery(const std::string& sql, const SqlParams& params) override;
    std::int32_t runNonQuery(const std::string& sql) override;
    std::int32_t runNonQuery(const std::string& sql, const SqlParams& params) override;
    std::optional<std::size_t> explainQuery(const std::string& sql, const SqlParams& params) override;

    // The store-and-forward buffer. `storeTagged` writes the rows under the
    // given connection name in one transaction and answers whether they were
    // written; the others throw std::runtime_error on a database failure.
    bool storeTagged(std::span<const HistoryRecord> records, const std::string& connectionName);
    BufferPage readBufferPage(const std::string& connectionName, std::int64_t afterRowId, std::size_t limit);
    void pruneBufferThroughRowid(const std::string& connectionName, std::int64_t lastRowId);
    void deadLetterBufferRows(const std::string& connectionName, std::int64_t firstRowId, std::int64_t lastRowId,
                              const std::string& error, std::int32_t attempts);
    std::vector<DeadLetterEntry> readDeadLetters(const std::string& connectionName);

private:
    struct Writer;
    struct Reader;

    void migrate(Writer& writer);
    // Inserts under `connectionName`, or each record's own name when null.
    void insertRows(Writer& writer, std::span<const HistoryRecord> records, const std::string* connectionName);

    const std::string path_;
    std::mutex writeMutex_;  // guards writer_
    std::mutex readMutex_;   // guards reader_
    std::unique_ptr<Writer> writer_;
    std::unique_ptr<Reader> reader_;
    std::atomic<bool> connected_{false};
    std::atomic<std::uint64_t> skippedEmpty_{0};
};

}  // namespace arvane::historian
