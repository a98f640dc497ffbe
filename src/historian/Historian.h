#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/tags/TagChangeEvent.h"
#include "historian/Aggregation.h"
#include "historian/HistoryTypes.h"

namespace arvane::historian {

class DatabaseConnectionRegistry;
class IHistorianBackend;

// The numbers the historian is built with; only the constructor sets them.
struct HistorianOptions {
    std::int64_t flushIntervalMs = 1000;
    std::int64_t retentionHours = 0;
    std::int64_t retentionCheckIntervalSec = 600;
    std::int64_t retentionFullPassIntervalHours = 24;
    std::int64_t retentionBatchSize = 2000;
    std::int64_t retentionStepBudgetMs = 250;
    std::int64_t maxBufferedRecords = 100000;
    std::int64_t initialSampleBatch = 500;
    std::int64_t initialSampleBudgetMs = 200;
};

// What the tag reader answers for a tag: its current reading and its history
// connection (empty when it is not historized).
struct TagReading {
    TagValue value{false};
    TagQuality quality = TagQuality::Bad;
    TimePoint timestamp = 0;
    std::string connectionName;
};

using TagReader = std::function<std::optional<TagReading>(const std::string& tagPath)>;
using RetentionProvider = std::function<std::optional<std::int64_t>()>;  // hours

// Counters of rows that never reached a database, for status and tests.
struct HistorianLosses {
    std::uint64_t droppedBufferFull = 0;   // oldest rows pushed out by the cap
    std::uint64_t skippedEmptyValues = 0;  // rows without a value
    std::uint64_t refusedAfterStop = 0;    // rows offered after the final flush
};

// The history service. Tag changes of historized tags are buffered in
// memory (bounded) and a flush thread hands them, once per flush interval,
// to the connection registry; the same thread writes initial samples and
// heartbeats and prunes expired rows in time-boxed steps.
class Historian final {
public:
    Historian(std::unique_ptr<DatabaseConnectionRegistry> registry, HistorianOptions options);
    ~Historian();
    Historian(const Historian&) = delete;
    Historian& operator=(const Historian&) = delete;

    bool start();
    void stop();
    bool isRunning() const noexcept { return running_.load(); }

    // Tag-change and routing subscribers; safe from any thread.
    void onTagChange(const core::TagChangeEvent& event);
    void onHistoryRoutingChange(const core::HistoryRoutingChange& change);

    // True when the oldest buffered row had to go to make room.
    bool enqueue(HistoryRecord record);
    void flush();
    std::size_t writeInitialSamples();
    void writeHeartbeats(std::int64_t nowSteadyNs);
    // True while a retention pass is left unfinished.
    bool runRetention(std::int64_t nowSteadyNs);

    void setFlushInterval(std::int64_t ms);
    std::int64_t flushInterval() const noexcept { return flushIntervalMs_.load(); }
    void setRetentionHours(std::int64_t hours);
    std::int64_t retentionHours() const noexcept { return retentionHours_.load(); }
    void setTagReader(TagReader reader);
    void setRetentionProvider(RetentionProvider provider);

    void addConnection(const std::string& name, std::unique_ptr<IHistorianBackend> backend);
    bool replaceConnection(const std::string& name, std::unique_ptr<IHistorianBackend> backend,
                           std::string* error = nullptr);
    std::map<std::string, bool> connectionStatus() const;
    DatabaseConnectionRegistry* registry() const noexcept { return registry_.get(); }

    // Raw rows under both spellings of the path, merged by time, at most
    // `maxRows` of them.
    std::vector<HistoryRecord> queryRange(const std::string& connection, const std::string& tagPath, TimePoint from,
                                          TimePoint to, std::size_t maxRows = kNoRowLimit) const;
    std::vector<AggregatedBucket> queryAggregated(const std::string& connection, const std::string& tagPath,
                                                  TimePoint from, TimePoint to, std::int32_t buckets,
                                                  AggregationMode mode, const TimeWeightedOptions& options) const;

    HistorianLosses losses() const noexcept;
    std::size_t bufferedCount() const;

private:
    struct HeartbeatEntry {
        std::string connectionName;
        std::int64_t maxIntervalSec = 0;
        std::int64_t lastActivity = 0;
        std::int64_t due = 0;
    };
    using QueueItem = std::pair<std::int64_t, std::string>;

    void flushLoop();
    void writePeriodicSamples(std::int64_t nowSteadyNs);
    void warnBufferFull();
    void scheduleHeartbeat(const std::string& tagPath, std::int64_t due);
    // Puts rows the registry could not take back in front of the buffer,
    // keeping the cap; newer rows win when there is not room for all.
    void requeueFront(std::vector<HistoryRecord> rows);
    // Hands each connection's rows to the registry; answers the rows it could
    // not take.
    std::vector<HistoryRecord> storeGroups(std::vector<HistoryRecord> rows);
    AggregatedBucket mergeBuckets(const std::string& connection, const std::string& given,
                                  const std::string& canonical, const AggregatedBucket& a, const AggregatedBucket& b,
                                  std::int64_t width, TimePoint to) const;

    const HistorianOptions options_;
    std::unique_ptr<DatabaseConnectionRegistry> registry_;

    // Main mutex: heartbeats, their queue, pending seeds and the tag reader.
    std::mutex mainMutex_;
    std::unordered_map<std::string, HeartbeatEntry> heartbeats_;
    std::priority_queue<QueueItem, std::vector<QueueItem>, std::greater<>> heartbeatQueue_;
    std::atomic<std::size_t> heartbeatCount_{0};
    std::vector<core::HistoryRoutingChange> pendingSeeds_;
    TagReader tagReader_;

    std::atomic<std::int64_t> retentionHours_{0};
    std::atomic<std::int64_t> flushIntervalMs_{1000};
    std::atomic<bool> wakeRequested_{false};
    std::mutex retentionMutex_;
    RetentionProvider retentionProvider_;

    // Retention pass state, touched by the flush thread only.
    std::int64_t nextRetentionCheck_ = 0;
    bool passInProgress_ = false;
    bool fullPass_ = false;
    std::int64_t nextFullPass_ = 0;
    std::int64_t lastRetentionHours_ = 0;
    TimePoint passCutoff_ = 0;
    std::uint64_t removedInPass_ = 0;

    mutable std::mutex bufferMutex_;  // guards buffer_ and closed_; the flush thread waits on it
    std::condition_variable wake_;
    std::deque<HistoryRecord> buffer_;
    bool closed_ = false;  // set after the final flush at stop
    std::thread flushThread_;
    std::atomic<bool> running_{false};

    std::atomic<std::uint64_t> droppedBufferFull_{0};
    std::atomic<std::uint64_t> skippedEmptyValues_{0};
    std::atomic<std::uint64_t> refusedAfterStop_{0};
    // One buffer-full warning per 5 s, however often rows are dropped.
    std::atomic<std::int64_t> lastBufferWarningMs_{0};
};

// The canonical spelling (provider upper-cased) when it differs from the path.
std::optional<std::string> alternatePathSpelling(const std::string& tagPath);

struct GoodNumericSpan {
    std::optional<TimePoint> first;
    std::optional<TimePoint> last;
};
GoodNumericSpan goodNumericSpan(const std::vector<HistoryRecord>& rows);

}  // namespace arvane::historian
