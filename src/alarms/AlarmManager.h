#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "alarms/AlarmConfigLoader.h"
#include "alarms/AlarmFolder.h"
#include "alarms/AlarmJournal.h"
#include "alarms/AlarmTypes.h"
#include "core/groups/TagQualityMonitor.h"
#include "core/tags/IAlarmEvaluator.h"

namespace arvane::alarms {

class AlarmClock;

enum class ShelveResult : std::uint8_t {
    Shelved = 0,
    NotFound = 1,
    NotActive = 2,
    AlreadyShelved = 3,
    InvalidDuration = 4,
    InvalidReason = 5,
};

// The alarm service: the limits of every alarmed tag, the current alarm of
// each limit, delayed transitions, shelves and the journal. Tag writes are
// evaluated on the writing thread; the journal is written by its own thread
// and delayed transitions and shelf expiry are committed by a timer thread.
// One reader-writer lock guards the state; journal jobs are queued while it is
// held so the journal sees changes in the order they were made, and the event
// consumer runs after it is released.
class AlarmManager final : public core::IAlarmEvaluator, public core::IPlausibilityAlarms {
public:
    using EventCallback = std::function<void(const AlarmRecord&)>;
    using TagFilter = std::function<bool(const std::string&)>;

    struct Options {
        const AlarmClock* clock = nullptr;  // the system clocks when null
        bool runDelayTimer = true;          // false: the owner calls runDelayTimerPass
    };

    static constexpr std::int64_t kMaxShelveMs = 86'400'000;
    static constexpr std::size_t kMaxShelveReasonBytes = 500;

    explicit AlarmManager(const std::string& journalPath);
    AlarmManager(const std::string& journalPath, Options options);
    ~AlarmManager() override;
    AlarmManager(const AlarmManager&) = delete;
    AlarmManager& operator=(const AlarmManager&) = delete;

    // An empty function removes the consumer. It sees each changed alarm after
    // the change, with its shelf data, on the thread that made the change;
    // what it throws is logged and goes no further.
    void setEventCallback(EventCallback callback);
    // Adds a consumer after the installed one; each hears every change even
    // when another throws.
    void addEventCallback(EventCallback callback);

    // Replaces the configuration table from the gateway document, clears the
    // limit alarms of tags whose definition disappeared and settles journal
    // rows left open by a previous run. Reloads run one at a time; a non-zero
    // generation older than one already applied is ignored (false). Throws
    // the JSON type error of a wrongly typed member, keeping the old table.
    bool loadConfig(const nlohmann::json& document, std::uint64_t generation = 0);
    // A reload after a save: the document is read from `current` once this
    // reload's turn has come, so the last reload always applies the last save.
    bool reloadConfig(const std::function<std::shared_ptr<const nlohmann::json>()>& current);

    // The tag manager's side.
    bool hasAlarmConfig(const std::string& tagPath) const override;
    void setEvaluationEnabled(const std::string& tagPath, bool disabled) override;
    void onTagValue(const std::string& tagPath, double value) override;
    void onTagWrite(const std::string& tagPath, double value, bool bad, bool (*evaluationEnabled)(const void*),
                    const void* context) override;
    // Cancels the tag's pending transitions and clears its active alarms
    // (its plausibility alarm only when asked); true when one was cleared.
    bool clearForDisabledEvaluation(const std::string& tagPath, bool includePlausibility);

    // The quality monitor's side.
    void evaluatePlausibility(const std::string& tagPath, std::int32_t priority, const std::string& message) override;
    bool clearPlausibilityAlarm(const std::string& tagPath, const std::string& note) override;

    // Operator actions. Who may do them is the caller's business.
    bool acknowledge(const std::string& alarmId, const std::string& user);
    ShelveResult shelve(const std::string& alarmId, const std::string& user, const std::string& reason,
                        std::int64_t durationMs);
    bool unshelve(const std::string& alarmId, const std::string& user);
    // Unshelves every shelf whose expiry is not after `now`; the count.
    std::size_t expireShelves(AlarmTime now);

    // Reads.
    std::optional<AlarmRecord> findAlarm(const std::string& alarmId) const;
    // Current alarms (active, and cleared ones awaiting acknowledgement) in key order.
    std::vector<AlarmRecord> getActiveAlarms(bool includeShelved) const;
    std::optional<TagAlarmConfig> getAlarmConfig(const std::string& tagPath) const;
    // Soonest expiry first, then by tag path; the alarm id is the current occurrence's.
    std::vector<AlarmShelf> listShelves() const;
    std::vector<AlarmRecord> queryJournal(std::int32_t limit, std::int64_t fromMs, std::int64_t toMs) const;
    std::vector<AlarmShelveLogEntry> getShelveLog(std::int32_t limit) const;
    AlarmSummaryCounts summarizeFolder(const AlarmFolder& folder, const TagFilter& filter = {}) const;
    std::int64_t pruneJournalBatch(AlarmTime cutoff, std::int64_t batchSize);

    // Commits the transitions that are due and expires shelves at the clock's
    // current time: the timer thread's pass, for owners that drive time.
    void runDelayTimerPass();
    // Returns once every journal job queued before the call is written.
    void flushJournal();
    bool journalOpen() const noexcept { return journal_.isOpen(); }

private:
    struct PendingTransition {
        std::string tagPath;
        std::string limitKey;
        AlarmLimitConfig limit;
        double lastValue = 0;
        bool activation = true;
        std::chrono::steady_clock::time_point deadline;
    };
    using Callback = std::shared_ptr<const EventCallback>;
    using UniqueLock = std::unique_lock<std::shared_mutex>;

    void evaluateLimit(const std::string& tagPath, const char* limitKey, const AlarmLimitConfig& limit, AlarmMode mode,
                       double value);
    bool settledAndNormal(const std::string& tagPath, const TagAlarmConfig& config, const double* value) const;
    bool greaterSuppresses(const std::string& tagPath, const char* greaterKey, AlarmMode greater, AlarmMode lesser) const;
    void armPending(UniqueLock& lock, const std::string& key, const std::string& tagPath, const std::string& limitKey,
                    const AlarmLimitConfig& limit, double value, bool activation);
    void trigger(UniqueLock& lock, const std::string& tagPath, const std::string& limitKey,
                 const AlarmLimitConfig& limit, AlarmMode mode, double value, bool afterDelay);
    void retrigger(UniqueLock& lock, AlarmRecord& record, const AlarmLimitConfig& limit, double value);
    void clearAlarm(UniqueLock& lock, std::map<std::string, AlarmRecord>::iterator entry);
    void cancelLesserPendingActivation(const std::string& tagPath, const std::string& limitKey);
    void commitPending(const PendingTransition& pending);
    bool applyConfig(const nlohmann::json& document);
    void reconcileOpenRows(bool fromLoader);
    void recordUnshelve(const AlarmShelf& shelf, const std::string& user, bool automatic, AlarmTime now);
    void announceUnshelve(const AlarmShelf& shelf, const std::string& user, bool automatic,
                          const std::optional<AlarmRecord>& record, const Callback& callback) const;
    AlarmRecord withShelfInfo(AlarmRecord record) const;
    void notify(const Callback& callback, const AlarmRecord& record) const;

    // Callers hold the manager lock, so jobs are queued in the order of the changes.
    void enqueueJob(JournalJob job);
    void wakeDelayTimer();
    void journalWriterLoop();
    void delayTimerLoop();

    const AlarmClock& clock_;
    AlarmJournal journal_;

    mutable std::shared_mutex lock_;
    AlarmConfigTable configs_;
    std::map<std::string, AlarmRecord> alarms_;
    std::unordered_map<std::string, PendingTransition> pending_;
    std::map<std::string, AlarmShelf> shelves_;
    std::vector<AlarmRecord> openRows_;
    Callback callback_;

    std::mutex reloadMutex_;
    std::uint64_t appliedGeneration_ = 0;

    std::mutex queueMutex_;
    std::condition_variable queueCondition_;
    std::condition_variable writtenCondition_;
    std::vector<JournalJob> queue_;
    // Jobs the writer has written, left for the next caller that queues one
    // to destroy: their texts were allocated on the callers' threads, and
    // freeing them there keeps the allocator's cross-thread path off the
    // writer, whose pace bounds the journal.
    std::vector<JournalJob> spent_;
    std::uint64_t queuedCount_ = 0;
    std::uint64_t writtenCount_ = 0;
    int flushWaiters_ = 0;  // callers of flushJournal: the writer stops gathering
    bool writerRunning_ = false;
    std::thread writerThread_;

    std::mutex timerMutex_;
    std::condition_variable timerCondition_;
    std::atomic<bool> timerRunning_{false};
    std::uint32_t wakeCounter_ = 0;
    std::thread timerThread_;
};

}  // namespace arvane::alarms
