#include "ai/AiWorkPool.h"

#include <spdlog/spdlog.h>

#include "scripting/ScriptThreadState.h"

namespace arvane::ai {

AiWorkPool::AiWorkPool(Options options) : options_(options) {
    if (options_.threads == 0) options_.threads = 1;
    workers_.reserve(options_.threads);
    for (std::size_t i = 0; i < options_.threads; ++i) workers_.emplace_back([this] { workerLoop(); });
    watchdog_ = std::thread([this] { watchdogLoop(); });
}

AiWorkPool::~AiWorkPool() { stop(); }

AiWorkPool::SubmitResult AiWorkPool::trySubmit(Task task) {
    {
        const std::lock_guard lock(queueMutex_);
        if (stopping_) return SubmitResult::Stopping;
        if (queue_.size() >= options_.queueCapacity) return SubmitResult::QueueFull;
        queue_.push_back(std::move(task));
    }
    queueCv_.notify_one();
    return SubmitResult::Queued;
}

// What a deadline-bound task's timer needs. Once the task has answered, the
// callbacks are let go at once: they hold the caller's reply (an HTTP
// session and its connection slot), which must not wait for the deadline.
struct AiWorkPool::DeadlineSlot {
    AiWorkPool::Deadline deadline;
    std::mutex mutex;
    AiWorkPool::Task onTimeout;
    AiWorkPool::Task onDiscard;
    // Guarded by the pool's deadline mutex: where the timer waits, and
    // whether the task answered before the timer was set.
    std::optional<DeadlineKey> entry;
    bool answered = false;

    // The callback to run when this side claims the task first; empty otherwise.
    AiWorkPool::Task take(bool timeout) {
        const std::lock_guard lock(mutex);
        if (deadline.claimed.exchange(true)) return {};
        AiWorkPool::Task chosen = std::move(timeout ? onTimeout : onDiscard);
        onTimeout = nullptr;
        onDiscard = nullptr;
        return chosen;
    }
    // Called when the task returns: drops the callbacks once it answered.
    void release() {
        AiWorkPool::Task timeout, discard;
        {
            const std::lock_guard lock(mutex);
            if (!deadline.claimed.load()) return;
            timeout = std::move(onTimeout);
            discard = std::move(onDiscard);
            onTimeout = nullptr;
            onDiscard = nullptr;
        }
    }
};

AiWorkPool::SubmitResult AiWorkPool::runWithDeadline(DeadlineTask task, Task onTimeout, std::int64_t timeoutMs,
                                                     Task afterTask, FailureHandler onFailure, Task onDiscard) {
    auto slot = std::make_shared<DeadlineSlot>();
    slot->onTimeout = std::move(onTimeout);
    slot->onDiscard = std::move(onDiscard);
    Task job = [this, slot, task = std::move(task), afterTask = std::move(afterTask),
                onFailure = std::move(onFailure)]() mutable {
        if (slot->deadline.claimed.load()) {
            slot->release();
            return;
        }
        bool threw = true;
        try {
            task(slot->deadline);
            threw = false;
        } catch (const std::exception& e) {
            spdlog::error("[AiService] AI pool job threw: {}", e.what());
            if (!slot->deadline.claimed.exchange(true) && onFailure) onFailure(e.what());
        } catch (...) {
            spdlog::error("[AiService] AI pool job threw a non-standard exception");
            if (!slot->deadline.claimed.exchange(true) && onFailure) onFailure("a non-standard exception");
        }
        slot->release();
        // Whether it answered or threw, a claimed task's timer is dead
        // weight; one that returned unanswered still times out.
        if (slot->deadline.claimed.load()) dropDeadline(*slot);
        // The task and its captures (the caller's reply among them) go now.
        task = nullptr;
        onFailure = nullptr;
        if (!threw && afterTask) afterTask();
    };
    const SubmitResult submitted = trySubmit(std::move(job));
    if (submitted != SubmitResult::Queued) return submitted;
    Timer timer;
    timer.fire = [slot]() {
        if (auto callback = slot->take(true)) callback();
    };
    timer.discard = [slot]() {
        if (auto callback = slot->take(false)) callback();
    };
    addDeadline(Clock::now() + std::chrono::milliseconds(std::max<std::int64_t>(0, timeoutMs)), std::move(timer),
                *slot);
    return SubmitResult::Queued;
}

void AiWorkPool::addDeadline(Clock::time_point at, Timer timer, DeadlineSlot& slot) {
    {
        const std::lock_guard lock(deadlineMutex_);
        // A quick task may have answered before its timer was set.
        if (slot.answered) return;
        if (!watchdogStop_) {
            // The watchdog sleeps until the first deadline; one that comes
            // later (every call of a tool, all of one time limit) need not
            // wake it.
            const DeadlineKey key{at, nextDeadlineOrder_++};
            const auto placed = deadlines_.emplace(key, std::move(timer)).first;
            slot.entry = key;
            if (placed == deadlines_.begin()) deadlineCv_.notify_all();
            return;
        }
    }
    if (timer.discard) timer.discard();
}

void AiWorkPool::dropDeadline(DeadlineSlot& slot) {
    // The timer's callbacks are destroyed outside the lock.
    std::map<DeadlineKey, Timer>::node_type dropped;
    const std::lock_guard lock(deadlineMutex_);
    slot.answered = true;
    if (slot.entry) dropped = deadlines_.extract(*slot.entry);
    slot.entry.reset();
}

void AiWorkPool::workerLoop() {
    // Its tasks wait for their answers anyway, so a script run one asks
    // for runs here rather than behind a hand-off to another thread.
    const scripting::ThreadMayWaitScope mayWait;
    for (;;) {
        Task task;
        {
            std::unique_lock lock(queueMutex_);
            queueCv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        try {
            task();
        } catch (const std::exception& e) {
            spdlog::error("[AiService] AI pool job threw: {}", e.what());
        } catch (...) {
            spdlog::error("[AiService] AI pool job threw a non-standard exception");
        }
    }
}

void AiWorkPool::watchdogLoop() {
    std::unique_lock lock(deadlineMutex_);
    while (!watchdogStop_) {
        if (deadlines_.empty()) {
            deadlineCv_.wait(lock);
            continue;
        }
        const auto first = deadlines_.begin();
        if (first->first.at > Clock::now()) {
            deadlineCv_.wait_until(lock, first->first.at);
            continue;
        }
        Task callback = std::move(first->second.fire);
        deadlines_.erase(first);
        lock.unlock();
        try {
            callback();
        } catch (...) {
            spdlog::error("[AiService] AI pool deadline callback threw");
        }
        lock.lock();
    }
}

void AiWorkPool::stop() {
    std::vector<std::thread> workers;
    std::deque<Task> discarded;
    {
        const std::lock_guard lock(queueMutex_);
        if (stopping_ && workers_.empty() && !watchdog_.joinable()) return;
        stopping_ = true;
        discarded.swap(queue_);
        workers.swap(workers_);
    }
    discarded.clear();
    queueCv_.notify_all();
    for (auto& worker : workers)
        if (worker.joinable()) worker.join();
    std::map<DeadlineKey, Timer> dropped;
    {
        const std::lock_guard lock(deadlineMutex_);
        watchdogStop_ = true;
        dropped.swap(deadlines_);
    }
    deadlineCv_.notify_all();
    if (watchdog_.joinable()) watchdog_.join();
    // Every worker has finished, so a task still holding its deadline here
    // never ran: its caller hears that the gateway is stopping.
    for (auto& [at, timer] : dropped) {
        (void)at;
        try {
            if (timer.discard) timer.discard();
        } catch (...) {
            spdlog::error("[AiService] AI pool discard callback threw");
        }
    }
}

std::size_t AiWorkPool::queuedCount() const {
    const std::lock_guard lock(queueMutex_);
    return queue_.size();
}

std::size_t AiWorkPool::pendingDeadlines() const {
    const std::lock_guard lock(deadlineMutex_);
    return deadlines_.size();
}

}  // namespace arvane::ai
