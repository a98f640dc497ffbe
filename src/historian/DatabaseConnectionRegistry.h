#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "historian/Aggregation.h"
#include "historian/HistoryTypes.h"

namespace arvane::historian {

class IHistorianBackend;
class SqliteBackend;

// The named history connections and the local store-and-forward buffer.
// While a connection is unavailable its rows go to the buffer, tagged with
// its name, and its reads are answered from there.
//
// The map is guarded by a reader-writer lock; each call holds the shared lock
// for its whole duration, so a backend is never destroyed while in use.
class DatabaseConnectionRegistry final {
public:
    DatabaseConnectionRegistry(std::unique_ptr<SqliteBackend> buffer, std::int64_t reconnectIntervalMs);
    ~DatabaseConnectionRegistry();
    DatabaseConnectionRegistry(const DatabaseConnectionRegistry&) = delete;
    DatabaseConnectionRegistry& operator=(const DatabaseConnectionRegistry&) = delete;

    // False (and the backend destroyed) when the name is taken.
    bool addConnection(const std::string& name, std::unique_ptr<IHistorianBackend> backend);
    // Opens the new backend first; the old one stays when that fails.
    bool replaceConnection(const std::string& name, std::unique_ptr<IHistorianBackend> backend,
                           std::string* error = nullptr);
    // Opens the buffer (throws std::runtime_error when it cannot) and every
    // connection.
    void start();
    void stop();
    bool running() const noexcept { return running_.load(); }

    // Stores the rows in the connection's database, or in the buffer while it
    // is unavailable. False when they could be written to neither: the caller
    // still holds them. Rows for an unknown name are dropped with a warning.
    bool store(const std::string& name, std::span<const HistoryRecord> rows);

    std::map<std::string, bool> connectionStatus() const;

    struct PruneStep {
        std::uint64_t removed = 0;
        bool complete = true;
    };
    // Prunes the buffer and every available connection in turn until each has
    // reported an empty batch or the steady-clock deadline passed. Called by
    // one thread (the historian's flush thread).
    PruneStep pruneExpiredStep(TimePoint cutoff, std::uint64_t batchSize, std::int64_t deadlineSteadyNs,
                               bool fullPass);

    // Reads. An unknown name throws std::runtime_error.
    std::optional<HistoryRecord> queryLatest(const std::string& name, const std::string& tagPath) const;
    std::vector<HistoryRecord> queryRange(const std::string& name, const std::string& tagPath, TimePoint from,
                                          TimePoint to, std::size_t maxRows = kNoRowLimit) const;
    std::vector<AggregatedBucket> queryAggregated(const std::string& name, const std::string& tagPath, TimePoint from,
                                                  TimePoint to, std::int32_t buckets) const;
    std::vector<AggregatedBucket> queryTimeWeighted(const std::string& name, const std::vector<std::string>& paths,
                                                    TimePoint from, TimePoint to, std::int32_t buckets,
                                                    const TimeWeightedOptions& options) const;

    SqliteBackend& buffer() noexcept { return *buffer_; }

private:
    struct Connection {
        std::unique_ptr<IHistorianBackend> backend;
        std::atomic<bool> available{false};
    };
    const Connection& find(const std::string& name) const;

    std::unique_ptr<SqliteBackend> buffer_;
    std::int64_t reconnectIntervalMs_;
    mutable std::shared_mutex lock_;
    std::map<std::string, std::unique_ptr<Connection>> connections_;
    std::atomic<bool> running_{false};
    std::size_t pruneTarget_ = 0;  // touched only by the pruning thread
};

}  // namespace arvane::historian
