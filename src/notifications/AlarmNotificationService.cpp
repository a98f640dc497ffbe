/*
 * Takes alarm events into a bounded queue and lets one worker thread turn them into pipeline runs,
 * escalation steps and messages. A raise starts a run or joins the waiting list; an
 * acknowledgement, clear or shelve ends it. Each pass handles the queued events, steps the runs
 * whose deadline has come, fills free slots and saves changed state. Runs are copied out under
 * runMutex_, worked on without the lock and written back, which relies on the worker being the one
 * thread that advances them. Wiring comes before start, and stop joins the worker before it stops
 * the dispatcher.
 */
#include "notifications/AlarmNotificationService.h"

#include <algorithm>
#include <chrono>

#include <spdlog/spdlog.h>

#include "alarms/AlarmTypes.h"
#include "notifications/NotificationStateStore.h"

namespace arvane::notifications {

AlarmNotificationService::AlarmNotificationService() : AlarmNotificationService(DeliveryDispatcher::Limits{}) {}

AlarmNotificationService::AlarmNotificationService(DeliveryDispatcher::Limits deliveryLimits)
    : weekClock_(currentWeekTime), dispatcher_(deliveryLimits), shared_(std::make_shared<Shared>()) {
    shared_->service = this;
}

// The worker is joined first, then the back pointer is cleared under its mutex. Whoever still
// holds a copy of shared_ afterwards finds null instead of a pointer to a destroyed service.
AlarmNotificationService::~AlarmNotificationService() {
    stop();
    std::lock_guard lock(shared_->mutex);
    shared_->service = nullptr;
}

// An empty clock is ignored and the current one stays, unlike setTimeSource, where an empty
// function brings back the system clock.
void AlarmNotificationService::setClock(WeekClock clock) {
    if (clock) weekClock_ = std::move(clock);
}

void AlarmNotificationService::setTimeSource(Clock clock) { clock_ = std::move(clock); }

// Nanoseconds since the system clock's epoch, unless a time source was set. Deadlines are compared
// with this value, so a replacement must use the same unit.
NotifyTime AlarmNotificationService::now() const {
    if (clock_) return clock_();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

WeekTime AlarmNotificationService::weekNow() const { return weekClock_ ? weekClock_() : currentWeekTime(); }

void AlarmNotificationService::setRcaStarter(RcaStarter starter) {
    std::lock_guard lock(hookMutex_);
    rcaStarter_ = std::move(starter);
}

void AlarmNotificationService::addEventListener(EventListener listener) {
    if (!listener) return;
    std::lock_guard lock(hookMutex_);
    listeners_.push_back(std::move(listener));
}

// Both parts change under one lock, so a reader that copies them together gets a matching pair.
// Runs in flight are not restarted: the worker looks up their pipeline and policy in the new
// configuration at their next step.
void AlarmNotificationService::applyConfig(AlarmPipelineSet pipelines, NotificationConfig notification) {
    {
        std::lock_guard lock(configMutex_);
        pipelines_ = std::move(pipelines);
        notification_ = std::move(notification);
    }
    spdlog::info("[AlarmNotification] Configuration applied.");
}

NotificationConfig AlarmNotificationService::notificationConfig() const {
    std::lock_guard lock(configMutex_);
    return notification_;
}

std::size_t AlarmNotificationService::inFlightCount() const {
    std::lock_guard lock(runMutex_);
    return registry_.size();
}

std::vector<NotificationRun> AlarmNotificationService::inFlightRuns() const {
    std::lock_guard lock(runMutex_);
    return registry_.snapshot();
}

std::size_t AlarmNotificationService::waitingCount() const {
    std::lock_guard lock(runMutex_);
    return waiting_.size();
}

// The four counters are read one after another without a lock, so the result may mix moments while
// the worker is counting.
AlarmNotificationService::RcaStats AlarmNotificationService::rcaStats() const {
    return {rcaStarted_.load(), rcaEnriched_.load(), rcaUnenriched_.load(), rcaSkipped_.load()};
}

void AlarmNotificationService::enqueueAlarmEvent(const alarms::AlarmRecord& record) {
    enqueueEvent(eventKindOf(record), contextOf(record, siteName_));
}

// Below the capacity each event gets its own entry. At capacity the event is merged into a queued
// one of the same alarm, or, if it is an end and the alarm has no entry, put into the reserve;
// otherwise it is counted as dropped.
void AlarmNotificationService::enqueueEvent(AlarmEventKind kind, AlarmContext context) {
    std::unique_lock lock(queueMutex_);
    if (queue_.size() < kEventQueueCapacity) {
        queue_.push_back({kind, std::move(context)});
        lock.unlock();
        queueCv_.notify_one();
        return;
    }
    // Full: the newest state of an alarm replaces its queued one, and an
    // alarm's end is never lost, so no run outlives its alarm.
    for (auto it = queue_.rbegin(); it != queue_.rend(); ++it) {
        if (it->context.alarmId != context.alarmId) continue;
        // A queued end wins over a later raise, which is then only counted as merged. In the other
        // direction, a queued Raised followed by Cleared becomes Cleared in the same place in the
        // queue.
        const bool keepEnd = it->kind != AlarmEventKind::Raised && kind == AlarmEventKind::Raised;
        if (!keepEnd) *it = {kind, std::move(context)};
        const std::uint64_t total = ++coalescedEvents_;
        // Logs the 1st, 100th, 200th and so on, so a lasting overload does not flood the log.
        if (total == 1 || total % 100 == 0)
            spdlog::warn("[AlarmNotification] Event queue full ({}); {} alarm event(s) merged with an earlier event "
                         "of the same alarm. Notifications are behind.",
                         kEventQueueCapacity, total);
        return;
    }
    // With both constants at 4096, an end of an alarm that has no queued entry is accepted while
    // the queue holds fewer than 8192 events.
    if (kind != AlarmEventKind::Raised && queue_.size() < kEventQueueCapacity + kEventQueueEndReserve) {
        queue_.push_back({kind, std::move(context)});
        lock.unlock();
        queueCv_.notify_one();
        return;
    }
    const std::uint64_t total = ++droppedEvents_;
    if (total == 1 || total % 100 == 0)
        spdlog::error("[AlarmNotification] Event queue full ({}); dropped {} alarm event(s). Notifications are behind.",
                      kEventQueueCapacity, total);
}

void AlarmNotificationService::wakeWorker() {
    {
        std::lock_guard lock(queueMutex_);
        // Set under the queue lock, so the worker cannot test the flag, miss the change and then
        // go to sleep.
        wakeFlag_ = true;
    }
    queueCv_.notify_one();
}

void AlarmNotificationService::settle() {
    {
        std::unique_lock lock(queueMutex_);
        if (!running_) return;
        // Two passes are needed because one may already be under way with the events it took
        // earlier. With passesDone_ at 5, pass 6 may have begun before this call, but pass 7
        // cannot have, so the target is 7. The maximum keeps a higher target set by another
        // caller.
        passesAsked_ = std::max(passesAsked_, passesDone_ + 2);
        const std::uint64_t target = passesAsked_;
        queueCv_.notify_one();
        // The wait also ends when the service stops, since no further pass would then raise
        // passesDone_.
        passCv_.wait(lock, [&] { return passesDone_ >= target || !running_; });
    }
    dispatcher_.drain();
}

void AlarmNotificationService::notifyListeners(AlarmEventKind kind, const AlarmContext& context) {
    std::vector<EventListener> listeners;
    {
        std::lock_guard lock(hookMutex_);
        // The listeners are called on a copy without the lock, so one of them may add another
        // listener without a deadlock. The new one hears from the next event on.
        listeners = listeners_;
    }
    for (const auto& listener : listeners) {
        try {
            listener(kind, context);
        } catch (const std::exception& e) {
            spdlog::error("[AlarmNotification] Alarm observer threw for '{}': {}", context.alarmId, e.what());
        } catch (...) {
            spdlog::error("[AlarmNotification] Alarm observer threw for '{}'.", context.alarmId);
        }
    }
}

// Without a probe the alarm keeps waiting; a probe that throws a std::exception counts as a no.
// start calls this with runMutex_ held, so the probe must not call methods that take that lock,
// such as inFlightCount.
bool AlarmNotificationService::stillWaits(const std::string& alarmId) {
    if (!alarmProbe_) return true;
    try {
        if (alarmProbe_(alarmId)) return true;
    } catch (const std::exception& e) {
        spdlog::error("[AlarmNotification] Could not look up alarm '{}': {}", alarmId, e.what());
    }
    spdlog::info("[AlarmNotification] Alarm '{}' is no longer active and unacknowledged; it no longer waits for a "
                 "notification slot.",
                 alarmId);
    return false;
}

// Without a probe all stored runs are kept. A run whose lookup fails with a std::exception is
// dropped like one whose alarm has ended.
std::vector<NotificationRun> AlarmNotificationService::filterRestored(std::vector<NotificationRun> runs) {
    if (!alarmProbe_) return runs;
    std::vector<NotificationRun> kept;
    for (NotificationRun& run : runs) {
        bool live = false;
        try {
            live = alarmProbe_(run.alarmId);
        } catch (const std::exception& e) {
            spdlog::error("[AlarmNotification] Could not look up alarm '{}': {}", run.alarmId, e.what());
        }
        if (live) {
            kept.push_back(std::move(run));
        } else {
            spdlog::info("[AlarmNotification] Alarm '{}' is no longer active and unacknowledged; its stored "
                         "notification run was dropped.",
                         run.alarmId);
            // Makes the worker write the state file again without the dropped run.
            stateDirty_ = true;
        }
    }
    return kept;
}

void AlarmNotificationService::start() {
    // The exchange makes a second start, while the service runs, return without creating another
    // worker.
    if (running_.exchange(true)) return;
    if (!stateFile_.empty()) {
        NotificationState state = NotificationStateStore::loadState(stateFile_);
        std::vector<NotificationRun> runs = filterRestored(std::move(state.runs));
        if (!runs.empty()) registry_.restore(std::move(runs));
        std::lock_guard lock(runMutex_);
        for (AlarmContext& alarm : state.waiting) {
            // The limit for live alarms holds for restored ones too; entries past it are not taken
            // over.
            if (waiting_.size() >= kMaxWaitingAlarms) break;
            if (!stillWaits(alarm.alarmId)) {
                markStateDirty();
                continue;
            }
            waiting_.push_back(std::move(alarm));
        }
    }
    if (!waiting_.empty()) {
        // Free slots are handed out on the worker's first pass.
        std::lock_guard lock(queueMutex_);
        // Without the flag the worker could sleep up to a second before that first pass.
        wakeFlag_ = true;
    }
    // The dispatcher starts before the worker, whose first pass may already have messages to post.
    dispatcher_.start();
    worker_ = std::thread([this] { workerLoop(); });
    spdlog::info("[AlarmNotification] Service started.");
}

// Must not be called from code that the worker runs, such as an event listener, because a thread
// cannot join itself. Events still queued when the worker leaves its loop are not handled by it.
void AlarmNotificationService::stop() {
    {
        std::lock_guard lock(queueMutex_);
        if (!running_) return;
        // Changed under the queue lock so that neither the worker nor a caller in settle can check
        // the old value and then miss the notification.
        running_ = false;
    }
    queueCv_.notify_all();
    passCv_.notify_all();
    // Joined before the dispatcher stops, so the messages of the last pass are still posted to a
    // running dispatcher.
    if (worker_.joinable()) worker_.join();
    dispatcher_.stop();
    spdlog::info("[AlarmNotification] Service stopped.");
}

void AlarmNotificationService::workerLoop() {
    while (running_) {
        std::deque<QueuedEvent> events;
        bool woken = false;
        {
            std::unique_lock lock(queueMutex_);
            std::optional<NotifyTime> next;
            {
                // runMutex_ is taken here while queueMutex_ is held. Code that takes them in the
                // opposite order could deadlock with the worker.
                std::lock_guard runLock(runMutex_);
                next = registry_.nextWakeUp();
            }
            // A sleep is allowed only with nothing queued, no wake-up pending and no pass owed to
            // settle.
            if (running_ && queue_.empty() && !wakeFlag_ && passesAsked_ <= passesDone_) {
                std::chrono::nanoseconds wait = std::chrono::seconds(1);
                // The sleep lasts until the next deadline but at most one second: a deadline 300
                // ms away gives 300 ms, one 5 s away gives 1 s. A deadline already past gives zero
                // or less and skips the sleep.
                if (next) wait = std::min<std::chrono::nanoseconds>(wait, std::chrono::nanoseconds(*next - now()));
                if (wait.count() > 0) queueCv_.wait_for(lock, wait);
            }
            if (!running_) break;
            // Takes the whole queue at once, so callers can go on queueing while these events are
            // handled without the lock.
            events.swap(queue_);
            woken = wakeFlag_;
            wakeFlag_ = false;
        }
        for (const QueuedEvent& event : events) {
            // Each event has its own handler, so a failure does not lose the events behind it,
            // which have already left the queue.
            try {
                handleEvent(event);
            } catch (const std::exception& e) {
                spdlog::error("[AlarmNotification] Alarm '{}' event failed: {}", event.context.alarmId, e.what());
            } catch (...) {
                spdlog::error("[AlarmNotification] Alarm '{}' event failed.", event.context.alarmId);
            }
        }
        try {
            // The order matters: runs that finish in tick are removed before startWaitingAlarms
            // looks for free slots, and saving comes last to include what the earlier steps
            // changed. An exception skips the remaining steps until the next pass.
            if (woken) collectFinishedRca();
            tick(now());
            {
                std::lock_guard lock(runMutex_);
                if (registry_.removeFinished() > 0) markStateDirty();
            }
            startWaitingAlarms();
            prunePendingRca();
            persistIfDirty();
        } catch (const std::exception& e) {
            spdlog::error("[AlarmNotification] Worker pass failed: {}", e.what());
        } catch (...) {
            spdlog::error("[AlarmNotification] Worker pass failed.");
        }
        {
            std::lock_guard lock(queueMutex_);
            // Counted even when the pass failed, so settle does not wait for a success that may
            // not come.
            ++passesDone_;
        }
        passCv_.notify_all();
    }
    // Saves changes that the last pass left unsaved, for example because one of its steps threw.
    persistIfDirty();
}

// The state is copied under the run lock, but the file is written without it, so slow storage does
// not block callers that ask for counts.
void AlarmNotificationService::persistIfDirty() {
    if (stateFile_.empty() || !stateDirty_) return;
    NotificationState state;
    {
        std::lock_guard lock(runMutex_);
        state.runs = registry_.snapshot();
        state.waiting.assign(waiting_.begin(), waiting_.end());
    }
    NotificationStateStore::saveState(stateFile_, state);
    // Cleared after the save, so if saveState throws, the next pass tries again.
    stateDirty_ = false;
}

void AlarmNotificationService::handleEvent(const QueuedEvent& event) {
    notifyListeners(event.kind, event.context);
    const std::string& alarmId = event.context.alarmId;
    if (event.kind == AlarmEventKind::Raised) {
        handleRaised(event.context);
        return;
    }
    std::optional<NotificationRun> run;
    {
        std::lock_guard lock(runMutex_);
        run = registry_.find(alarmId);
        // An alarm that ended while waiting must leave the list, or it would get a run once a slot
        // is free.
        if (std::erase_if(waiting_, [&](const AlarmContext& c) { return c.alarmId == alarmId; }) > 0)
            markStateDirty();
    }
    // A clear gives the escalation policy a last step before the run is removed; acknowledging or
    // shelving does not. If the policy is no longer configured, the run ends without that step.
    if (run && run->escalation && event.kind == AlarmEventKind::Cleared) {
        const NotificationConfig config = notificationConfig();
        for (const EscalationPolicy& policy : config.policies) {
            if (policy.id != run->policyId) continue;
            const EscalationStep step = stepEscalation(policy, *run->escalation, EscalationEvent::Clear, now());
            executeActions(step.actions, run->alarm);
            break;
        }
    }
    bool removed = false;
    {
        std::lock_guard lock(runMutex_);
        removed = registry_.remove(alarmId);
    }
    if (removed) {
        markStateDirty();
        spdlog::debug("[AlarmNotification] Alarm '{}' {} \xE2\x80\x94 notification stopped.", alarmId,
                      alarmEventKindName(event.kind));
    }
}

// Starts a run for the alarm, or puts it on the waiting list when all slots are taken. Also used
// by startWaitingAlarms, which is why listeners are told in handleEvent and not here: a waiting
// alarm would otherwise be announced twice.
void AlarmNotificationService::handleRaised(const AlarmContext& context) {
    AlarmPipelineSet pipelines;
    {
        std::lock_guard lock(configMutex_);
        if (!notification_.enabled) return;
        pipelines = pipelines_;
    }
    if (!pipelines.enabled) return;
    // The first pipeline is the default, and the alarm's own pipeline id overrides it when found.
    // chosen points into the local copy, so a new configuration cannot invalidate it.
    const AlarmPipeline* chosen = pipelines.pipelines.empty() ? nullptr : &pipelines.pipelines.front();
    if (chosen != nullptr && !context.pipelineId.empty()) {
        if (const AlarmPipeline* named = findAlarmPipeline(pipelines, context.pipelineId)) {
            chosen = named;
        } else {
            spdlog::warn("[AlarmNotification] Pipeline '{}' not found; falling back to '{}'.", context.pipelineId,
                         chosen->id);
        }
    }
    if (chosen == nullptr || chosen->id.empty()) {
        spdlog::debug("[AlarmNotification] No pipeline configured; alarm '{}' not notified.", context.alarmId);
        return;
    }
    PipelineRunState first = startPipelineRun(pipelines, chosen->id, context.alarmId);
    StartResult result;
    {
        std::lock_guard lock(runMutex_);
        result = registry_.start(context.alarmId, context, std::move(first));
        if (result == StartResult::TooManyRuns) {
            // A repeated raise of a waiting alarm must not take a second place in the list. If the
            // alarm is new but the list is full, control falls through to the error below, logged
            // after the lock is released.
            const bool known = std::any_of(waiting_.begin(), waiting_.end(),
                                           [&](const AlarmContext& c) { return c.alarmId == context.alarmId; });
            if (!known && waiting_.size() < kMaxWaitingAlarms) {
                waiting_.push_back(context);
                markStateDirty();
                spdlog::warn("[AlarmNotification] {} alarms already in flight; alarm '{}' waits for a free slot.",
                             NotificationRunRegistry::kMaxConcurrentRuns, context.alarmId);
                return;
            }
            if (known) return;
        }
    }
    if (result == StartResult::AlreadyRunning) return;
    if (result == StartResult::TooManyRuns) {
        spdlog::error("[AlarmNotification] {} alarms already in flight and {} waiting; alarm '{}' will NOT be "
                      "notified.",
                      NotificationRunRegistry::kMaxConcurrentRuns, kMaxWaitingAlarms, context.alarmId);
        return;
    }
    markStateDirty();
    const NotifyTime t = now();
    // Other due runs are stepped before the new one, so a long batch of raises does not hold back
    // their deadlines until the batch is done.
    tick(t);
    walkRun(context.alarmId, pipelines, t);
}

// Hands out free slots from the front of the list, the longest waiting alarm first. An alarm
// leaves the list even if handleRaised then starts no run, for example because notifications are
// disabled.
void AlarmNotificationService::startWaitingAlarms() {
    while (true) {
        AlarmContext next;
        {
            std::lock_guard lock(runMutex_);
            if (waiting_.empty() || registry_.size() >= NotificationRunRegistry::kMaxConcurrentRuns) return;
            next = std::move(waiting_.front());
            waiting_.pop_front();
            markStateDirty();
        }
        try {
            handleRaised(next);
        } catch (const std::exception& e) {
            spdlog::error("[AlarmNotification] Alarm '{}' event failed: {}", next.alarmId, e.what());
        }
    }
}

void AlarmNotificationService::walkRun(const std::string& alarmId, const AlarmPipelineSet& pipelines,
                                       NotifyTime t) {
    std::optional<NotificationRun> run;
    {
        std::lock_guard lock(runMutex_);
        run = registry_.find(alarmId);
    }
    if (!run) return;
    // Points into the local copy of the run, which lives until the walk is over.
    const ConditionContext condition{expressionEngine_, &run->alarm};
    PipelineWalkResult walk = advancePipelineRun(pipelines, run->pipeline, t, evaluateNodeCondition, &condition);
    {
        std::lock_guard lock(runMutex_);
        // The new state is stored before the steps run, so a step that throws does not make the
        // next pass repeat the same walk. Without a wake-up time the run has no pipeline deadline.
        registry_.updatePipeline(alarmId, std::move(walk.state),
                                 walk.hasWakeUp ? std::optional<NotifyTime>(walk.wakeUpAt) : std::nullopt);
    }
    markStateDirty();
    runPipelineSteps(alarmId, walk.steps, run->alarm, t);
}

// Steps each run that is due at t, first its pipeline and then its escalation. One t serves the
// whole call, so all runs are measured against the same moment.
void AlarmNotificationService::tick(NotifyTime t) {
    std::vector<std::string> due;
    {
        std::lock_guard lock(runMutex_);
        due = registry_.dueRuns(t);
    }
    if (due.empty()) return;
    AlarmPipelineSet pipelines;
    NotificationConfig config;
    {
        std::lock_guard lock(configMutex_);
        pipelines = pipelines_;
        config = notification_;
    }
    for (const std::string& alarmId : due) {
        try {
            std::optional<NotificationRun> run;
            {
                std::lock_guard lock(runMutex_);
                run = registry_.find(alarmId);
            }
            // The run is looked up again because handling an earlier one may have removed it since
            // the list was made.
            if (!run) continue;
            if (run->pipelineDeadline && *run->pipelineDeadline <= t) walkRun(alarmId, pipelines, t);
            {
                std::lock_guard lock(runMutex_);
                // Read again because the walk may have changed the run or removed it; the copy
                // from before is out of date.
                run = registry_.find(alarmId);
            }
            // A deadline equal to t is due. With t at 100, a pipeline deadline of 90 and an
            // escalation deadline of 120, only the pipeline moves on.
            if (!run || !run->escalation || !run->escalationDeadline || *run->escalationDeadline > t) continue;
            const EscalationPolicy* policy = nullptr;
            for (const auto& p : config.policies)
                if (p.id == run->policyId) {
                    policy = &p;
                    break;
                }
            if (policy == nullptr) {
                spdlog::warn("[AlarmNotification] Alarm '{}' escalation names policy '{}', which is no longer "
                             "configured; escalation stopped.",
                             alarmId, run->policyId);
                std::lock_guard lock(runMutex_);
                // Removes the whole run, not just its escalation, which frees its slot.
                registry_.remove(alarmId);
                markStateDirty();
                continue;
            }
            const EscalationStep step = stepEscalation(*policy, *run->escalation, EscalationEvent::Tick, t);
            {
                std::lock_guard lock(runMutex_);
                // Stored before the actions are carried out, so an action that throws is not
                // repeated on the next pass.
                registry_.updateEscalation(alarmId, step.nextDue, step.state);
            }
            markStateDirty();
            AlarmContext context = run->alarm;
            // A message stored with the escalation replaces the alarm's own text, in a copy, so
            // the run keeps the original.
            if (!run->escalationMessage.empty()) context.message = run->escalationMessage;
            executeActions(step.actions, context);
        } catch (const std::exception& e) {
            spdlog::error("[AlarmNotification] Alarm '{}' step failed: {}", alarmId, e.what());
        } catch (...) {
            spdlog::error("[AlarmNotification] Alarm '{}' step failed.", alarmId);
        }
    }
}

}  // namespace arvane::notifications
