#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "historian/Aggregation.h"
#include "historian/HistoryTypes.h"
#include "historian/IHistorianBackend.h"

namespace arvane::historian {

class SqliteBackend;
struct DeadLetterEntry;

// The named history connections and the local store-and-forward buffer.
// While a connection is unavailable its rows go to the buffer, tagged with
// its name, and its reads are answered from there. A reconnect thread retries
// unavailable connections and replays their rows page by page.
//
// The map is guarded by a reader-writer lock held only for short steps: no
// network call to a server is made under the exclusive lock, so one dead
// server never stalls the other connections (the local files included).
// Delivery to a server is at least once.
class DatabaseConnectionRegistry final {
public:
    static constexpr std::size_t kReplayPageRows = 5000;
    // A page the database refuses this many times in a row, while the
    // connection stays up, is split to find the rows it refuses.
    static constexpr std::int32_t kReplayRejectLimit = 5;

    DatabaseConnectionRegistry(std::unique_ptr<SqliteBackend> buffer, std::int64_t reconnectIntervalMs);
    ~DatabaseConnectionRegistry();
    DatabaseConnectionRegistry(const DatabaseConnectionRegistry&) = delete;
    DatabaseConnectionRegistry& operator=(const DatabaseConnectionRegistry&) = delete;

    // False (and the backend destroyed) when the name is taken. While
    // running, the backend is opened first, outside the lock.
    bool addConnection(const std::string& name, std::unique_ptr<IHistorianBackend> backend);
    // Opens the new backend first; the old one stays, untouched, when that
    // fails. On success the rows buffered for the name are replayed.
    bool replaceConnection(const std::string& name, std::unique_ptr<IHistorianBackend> backend,
                           std::string* error = nullptr);
    // Rows still buffered for the name stay in the buffer.
    bool removeConnection(const std::string& name);
    // Opens the buffer (throws std::runtime_error when it cannot) and every
    // connection, then starts the reconnect thread.
    void start();
    void stop();
    bool running() const noexcept { return running_.load(); }
    // Runs a reconnect and replay cycle now rather than at the next period.
    void wake();

    // Stores the rows in the connection's database, or in the buffer while it
    // is unavailable. Rows the database refuses while it stays connected go
    // to the buffer, to be retried and, failing that, dead-lettered; the
    // others are stored. False when rows could be written nowhere: the caller
    // still holds them. Rows for an unknown name are dropped with a warning.
    bool store(const std::string& name, std::span<const HistoryRecord> rows);

    std::map<std::string, bool> connectionStatus() const;
    // Empty for a name that is not registered.
    std::string backendType(const std::string& name) const;
    std::vector<DeadLetterEntry> deadLetters(const std::string& name) const;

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

    // Caller-written SQL on an available connection; an unknown or
    // unavailable name throws std::runtime_error.
    std::vector<TextRow> runQuery(const std::string& name, const std::string& sql) const;
    std::vector<JsonRow> runQuery(const std::string& name, const std::string& sql, const SqlParams& params) const;
    std::int32_t runNonQuery(const std::string& name, const std::string& sql) const;
    std::int32_t runNonQuery(const std::string& name, const std::string& sql, const SqlParams& params) const;
    std::optional<std::size_t> explainQuery(const std::string& name, const std::string& sql,
                                            const SqlParams& params) const;

    SqliteBackend& buffer() noexcept { return *buffer_; }

private:
    struct Connection {
        std::string name;
        std::shared_ptr<IHistorianBackend> backend;
        std::atomic<bool> available{false};
        // Rows wait in the buffer although the connection is up: rows the
        // database refused, to be retried.
        std::atomic<bool> pending{false};
        std::mutex replayMutex;  // one replay per connection at a time; guards the two below
        std::int64_t rejectedPageFirstRowId = 0;
        std::int32_t rejectCount = 0;
    };
    enum class ReplayEnd { Drained, Refused, Lost, Stopped };

    std::shared_ptr<Connection> find(const std::string& name) const;  // throws for an unknown name
    std::shared_ptr<Connection> availableOrThrow(const std::string& name) const;
    void reconnectLoop();
    void reconnectCycle();
    ReplayEnd replayBuffer(Connection& c, IHistorianBackend& backend);
    // Stores rows one half at a time until the ones the database refuses are
    // single; false when the connection was lost on the way.
    bool isolateRefused(IHistorianBackend& backend, std::span<const HistoryRecord> rows, std::size_t offset,
                        std::vector<std::pair<std::size_t, std::string>>& refused);

    std::unique_ptr<SqliteBackend> buffer_;
    const std::int64_t reconnectIntervalMs_;
    mutable std::shared_mutex lock_;
    std::map<std::string, std::shared_ptr<Connection>> connections_;
    std::atomic<bool> running_{false};
    std::atomic<bool> stopping_{false};  // ends a replay between pages
    std::size_t pruneTarget_ = 0;  // touched only by the pruning thread

    std::mutex wakeMutex_;
    std::condition_variable wakeCondition_;
    bool wakeRequested_ = false;
    std::thread reconnectThread_;
};

}  // namespace arvane::historian
