/*
 * Declares the service that queues alarm events and drives their notification on a worker thread,
 * with the types it exchanges with its hooks. Callers and worker meet at separate locks for the
 * configuration, the queue, the hooks and the runs, and the worker may take the run lock while it
 * holds the queue lock. The plain setters in the wiring block take no lock, so they must be
 * finished before start. Configuration, event listeners and events may also arrive while the
 * service runs.
 */
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/TagValue.h"
#include "core/notify/IDeliveryDriver.h"
#include "notifications/AlarmContext.h"
#include "notifications/AlarmPipelines.h"
#include "notifications/DeliveryDispatcher.h"
#include "notifications/Escalation.h"
#include "notifications/NotificationConfig.h"
#include "notifications/NotificationRunRegistry.h"
#include "notifications/PipelineEngine.h"
#include "notifications/RosterResolution.h"

namespace arvane::alarms {
struct AlarmRecord;
}

namespace arvane::services {
class TagService;
}

namespace arvane::expressions {
class ExpressionEngine;
}

namespace arvane::notifications {

struct RcaRequest {
    std::string agent;
    AlarmContext alarm;
    std::int64_t waitSec = 0;
};

// walkRun hands this function to advancePipelineRun, with a context of the expression engine and
// the run's alarm. The engine in it is null when none was set.
bool evaluateNodeCondition(const PipelineNode& node, const ConditionContext* context);

// The alarm notification pipeline's one entry point: alarm events are queued
// here and one worker thread walks pipelines, steps escalations, keeps the
// in-flight runs on disk and hands messages to the delivery drivers.
class AlarmNotificationService final {
public:
    using NodeRunner = std::function<void(const nlohmann::json& props, const AlarmContext& alarm)>;
    using WeekClock = std::function<WeekTime()>;
    using Clock = std::function<NotifyTime()>;
    using RcaCompletion = std::function<void(std::string note)>;
    using RcaStarter = std::function<bool(const RcaRequest&, RcaCompletion)>;
    using EventListener = std::function<void(AlarmEventKind, const AlarmContext&)>;
    // Whether an alarm is still active and unacknowledged.
    using AlarmProbe = std::function<bool(const std::string& alarmId)>;

    // Up to this size each event has its own entry; from here on events of the same alarm are
    // merged.
    static constexpr std::size_t kEventQueueCapacity = 4096;
    // Past the capacity only acknowledgements, clears and shelves are still
    // queued, up to this many more.
    static constexpr std::size_t kEventQueueEndReserve = 4096;
    // Limits alarms that wait because the registry is full, both live ones and those restored from
    // the state file.
    static constexpr std::size_t kMaxWaitingAlarms = 4096;
    static constexpr std::int32_t kMaxMessagesPerRun = 200;

    struct RcaStats {
        std::uint64_t started = 0;
        std::uint64_t enriched = 0;
        std::uint64_t unenriched = 0;
        std::uint64_t skipped = 0;
    };

    AlarmNotificationService();
    explicit AlarmNotificationService(DeliveryDispatcher::Limits deliveryLimits);
    ~AlarmNotificationService();
    AlarmNotificationService(const AlarmNotificationService&) = delete;
    AlarmNotificationService& operator=(const AlarmNotificationService&) = delete;

    // Wiring, before start.
    // Set-property nodes read and write tags through it, as the gateway itself
    // under the node's name; without it they write nothing.
    void setTagService(services::TagService* tags) { tagService_ = tags; }
    // The service keeps the bare pointer and does not own the engine, which must stay alive until
    // stop has joined the worker.
    void setExpressionEngine(expressions::ExpressionEngine* engine) { expressionEngine_ = engine; }
    void addDriver(core::notify::IDeliveryDriver* driver) { dispatcher_.addDriver(driver); }
    void setScriptNodeRunner(NodeRunner runner) { scriptRunner_ = std::move(runner); }
    void setWebhookRunner(NodeRunner runner) { webhookRunner_ = std::move(runner); }
    // start asks the probe about stored runs and waiting alarms; without one they are all taken
    // over.
    void setAlarmProbe(AlarmProbe probe) { alarmProbe_ = std::move(probe); }
    // An empty path turns off both loading at start and saving after a pass.
    void setStateFile(std::filesystem::path path) { stateFile_ = std::move(path); }
    void setClock(WeekClock clock);
    // The wall clock of deadlines; tests drive time through it.
    void setTimeSource(Clock clock);
    // Read without a lock by enqueueAlarmEvent on the caller's thread, so set it before the first
    // event arrives.
    void setSiteName(std::string name) { siteName_ = std::move(name); }
    void setRcaStarter(RcaStarter starter);
    void addEventListener(EventListener listener);

    void applyConfig(AlarmPipelineSet pipelines, NotificationConfig notification);
    void enqueueAlarmEvent(const alarms::AlarmRecord& record);
    // Does not check whether the service runs: events queued before start wait for the worker's
    // first pass.
    void enqueueEvent(AlarmEventKind kind, AlarmContext context);
    void start();
    void stop();
    // Wakes the worker for a pass now (a test that moved its clock).
    void wakeWorker();
    bool emailRoster(const std::string& rosterId, const std::string& subject, const std::string& body,
                     std::string* error);

    std::uint64_t droppedEventCount() const noexcept { return droppedEvents_.load(); }
    std::size_t inFlightCount() const;
    std::vector<NotificationRun> inFlightRuns() const;
    std::size_t waitingCount() const;
    NotificationConfig notificationConfig() const;
    RcaStats rcaStats() const;
    // Blocks until the worker finished a pass that began after this call and
    // every message it posted has been handed over. For tests and shutdown.
    void settle();

private:
    struct QueuedEvent {
        AlarmEventKind kind = AlarmEventKind::Raised;
        AlarmContext context;
    };
    // Lets a callback outlive the service. A holder must lock the mutex, check service for null
    // and keep the lock while using it, because the destructor clears the pointer under the same
    // mutex.
    struct Shared {
        std::mutex mutex;
        AlarmNotificationService* service = nullptr;
    };
    // Has its own mutex, apart from the service's locks. The shared_ptr in PendingRca lets another
    // holder keep the slot alive after the pending entry is erased.
    struct RcaSlot {
        std::mutex mutex;
        bool ready = false;
        std::string note;
    };
    struct PendingRca {
        std::shared_ptr<RcaSlot> slot;
        std::int32_t stageIndex = -1;
        NotifyTime startedAt = 0;
        bool reported = false;
    };

    NotifyTime now() const;
    WeekTime weekNow() const;
    void workerLoop();
    void handleEvent(const QueuedEvent& event);
    void handleRaised(const AlarmContext& context);
    void startWaitingAlarms();
    void walkRun(const std::string& alarmId, const AlarmPipelineSet& pipelines, NotifyTime now);
    void tick(NotifyTime now);
    void persistIfDirty();
    // Sets a plain bool without a lock, so it may be called only on the worker, or in start before
    // the worker exists.
    void markStateDirty() { stateDirty_ = true; }
    void notifyListeners(AlarmEventKind kind, const AlarmContext& context);
    void runPipelineSteps(const std::string& alarmId, const std::vector<PipelineStep>& steps,
                          const AlarmContext& alarm, NotifyTime now);
    void runStep(const PipelineStep& step, const NotificationConfig& config, const std::string& alarmId,
                 const AlarmContext& alarm, NotifyTime now);
    void setProperty(const PipelineStep& step, const AlarmContext& alarm);
    void executeActions(const std::vector<EscalationAction>& actions, const AlarmContext& context);
    void deliverStage(const std::vector<core::notify::DeliveryRequest>& requests, const AlarmContext& context);
    void startRca(const AlarmContext& context, const EscalationAction& action);
    void attachRcaNote(AlarmContext& context);
    void finishRcaStage(const std::string& alarmId, std::int32_t stageIndex);
    void collectFinishedRca();
    void prunePendingRca();
    std::vector<NotificationRun> filterRestored(std::vector<NotificationRun> runs);
    bool stillWaits(const std::string& alarmId);

    // Configuration lock.
    mutable std::mutex configMutex_;
    // Copied together with notification_ under the lock; the worker then uses the copies, so
    // applyConfig need not wait for a pass to end.
    AlarmPipelineSet pipelines_;
    NotificationConfig notification_;

    // Wiring.
    services::TagService* tagService_ = nullptr;
    expressions::ExpressionEngine* expressionEngine_ = nullptr;
    NodeRunner scriptRunner_;
    NodeRunner webhookRunner_;
    AlarmProbe alarmProbe_;
    WeekClock weekClock_;
    // Empty means the system clock.
    Clock clock_;
    std::string siteName_;
    std::filesystem::path stateFile_;
    DeliveryDispatcher dispatcher_;

    // Queue lock.
    mutable std::mutex queueMutex_;
    std::condition_variable queueCv_;
    // New events go to the back. When full, the search for an entry to merge with also begins
    // there, so it finds the alarm's latest one.
    std::deque<QueuedEvent> queue_;
    // Besides ending the sleep, it makes the pass collect finished RCA results. The worker clears
    // it when it takes the queue.
    bool wakeFlag_ = false;
    std::uint64_t passesDone_ = 0;
    // While this is greater than passesDone_, the worker runs passes without sleeping. Both are
    // guarded by the queue lock.
    std::uint64_t passesAsked_ = 0;
    std::condition_variable passCv_;
    // Atomic because start and the loop condition use it without the queue lock; stop still clears
    // it under that lock for the sake of the waiting threads.
    std::atomic<bool> running_{false};
    std::atomic<std::uint64_t> droppedEvents_{0};
    std::atomic<std::uint64_t> coalescedEvents_{0};

    // Hook lock.
    mutable std::mutex hookMutex_;
    RcaStarter rcaStarter_;
    std::vector<EventListener> listeners_;

    // Run lock.
    mutable std::mutex runMutex_;
    // Its size decides whether a waiting alarm may start. Callers that want runs get a snapshot,
    // not a reference.
    NotificationRunRegistry registry_;
    // Oldest alarm at the front. Saved along with the runs, so a restart does not lose it.
    std::deque<AlarmContext> waiting_;

    // Worker only.
    bool stateDirty_ = false;
    std::map<std::string, PendingRca> pendingRca_;

    std::atomic<std::uint64_t> rcaStarted_{0};
    std::atomic<std::uint64_t> rcaEnriched_{0};
    std::atomic<std::uint64_t> rcaUnenriched_{0};
    std::atomic<std::uint64_t> rcaSkipped_{0};

    std::shared_ptr<Shared> shared_;
    // Declared last, so the thread starts after the other members are built. It must be joined
    // before it is destroyed, which the destructor does through stop.
    std::thread worker_;
};

}  // namespace arvane::notifications
