#include <Python.h>

#include "scripting/ScriptWatchdog.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>

namespace arvane::scripting {

namespace {
constexpr auto kRepeat = std::chrono::milliseconds(250);
constexpr auto kPausedRecheck = std::chrono::milliseconds(100);
constexpr auto kIdleRecheck = std::chrono::seconds(1);
constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();

// The slots this thread armed with, by watchdog: a thread meets one or two.
struct KnownSlot {
    const ScriptWatchdog* watchdog = nullptr;
    std::shared_ptr<ScriptWatchdog::ThreadSlot> slot;
};
thread_local std::array<KnownSlot, 4> tKnownSlots;

std::int64_t nanos(std::chrono::steady_clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

std::chrono::steady_clock::time_point fromNanos(std::int64_t ns) {
    if (ns == kNever) return std::chrono::steady_clock::time_point::max();
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(ns)));
}
}  // namespace

ScriptWatchdog::~ScriptWatchdog() { stop(); }

unsigned long ScriptWatchdog::currentPythonThread() noexcept { return PyThread_get_thread_ident(); }

void ScriptWatchdog::clearPendingInterrupt(unsigned long pythonThread) noexcept {
    PyThreadState_SetAsyncExc(pythonThread, nullptr);
}

void ScriptWatchdog::start() {
    std::lock_guard lock(mutex_);
    if (running_) return;
    running_ = true;
    thread_ = std::thread([this] { loop(); });
}

void ScriptWatchdog::stop() {
    {
        std::lock_guard lock(mutex_);
        running_ = false;
        entries_.clear();
        wakeAt_ = Clock::time_point::max();
        // The slots stay: their threads may arm again after a restart.
        wakeAtNs_.store(kNever);
    }
    signal_.notify_all();
    if (thread_.joinable()) thread_.join();
}

std::shared_ptr<WatchdogRun> ScriptWatchdog::registerDeadline(std::string label, std::int64_t limitMs,
                                                              std::shared_ptr<WatchdogPause> pause) {
    auto run = std::make_shared<WatchdogRun>();
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        if (entries_.size() >= dropAt_) {
            dropFinishedLocked();
            dropAt_ = std::max<std::size_t>(64, 2 * entries_.size());
        }
        const auto deadline = Clock::now() + std::chrono::milliseconds(limitMs);
        entries_.push_back(Entry{deadline, currentPythonThread(), run, std::move(label), std::move(pause), deadline});
        ++registrations_;
        if (deadline < wakeAt_ && !wakeEarly_) wake = wakeEarly_ = true;
    }
    if (wake) signal_.notify_one();
    return run;
}

std::shared_ptr<ScriptWatchdog::ThreadSlot> ScriptWatchdog::slotForThisThread() {
    for (KnownSlot& known : tKnownSlots) {
        if (known.watchdog != this) continue;
        // This watchdog holds its slots too: a slot held here alone was made
        // for a watchdog gone, whose place this one took.
        if (known.slot.use_count() > 1) return known.slot;
        known = KnownSlot{};
        break;
    }
    auto slot = std::make_shared<ThreadSlot>();
    slot->pythonThread = currentPythonThread();
    {
        std::lock_guard lock(mutex_);
        slots_.push_back(slot);
    }
    // Kept in place of a free entry, else of one not armed (most likely a
    // watchdog gone); with every entry armed, a slot for this run only.
    for (KnownSlot& known : tKnownSlots) {
        if (known.watchdog == nullptr || known.slot->deadline.load() == 0) {
            known = KnownSlot{this, slot};
            break;
        }
    }
    return slot;
}

void ScriptWatchdog::wakeFor(std::int64_t deadline) {
    {
        std::lock_guard lock(mutex_);
        if (wakeEarly_ || deadline >= nanos(wakeAt_)) return;
        wakeEarly_ = true;
    }
    signal_.notify_one();
}

ScriptWatchdog::ArmedRun ScriptWatchdog::arm(const char* label, Clock::time_point deadline) {
    ArmedRun armed;
    std::shared_ptr<ThreadSlot> slot = slotForThisThread();
    if (slot->deadline.load(std::memory_order_relaxed) != 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        armed.registered_ = registerDeadline(label, std::max<std::int64_t>(left, 0), nullptr);
        armed.thread_ = currentPythonThread();
        return armed;
    }
    const std::int64_t at = std::max<std::int64_t>(nanos(deadline), 1);
    const std::uint64_t number = slot->run.load(std::memory_order_relaxed) + 1;
    slot->label.store(label, std::memory_order_relaxed);
    slot->interrupted.store(false, std::memory_order_relaxed);
    slot->run.store(number, std::memory_order_relaxed);
    slot->deadline.store(at);
    // Read after the deadline is stored, as the watchdog reads the slots
    // after it stores its wake time: one of the two sees the other.
    if (at < wakeAtNs_.load()) wakeFor(at);
    armed.slot_ = std::move(slot);
    armed.number_ = number;
    return armed;
}

ScriptWatchdog::ArmedRun::~ArmedRun() {
    if (registered_) registered_->finished.store(true);
    if (slot_) slot_->deadline.store(0);
}

void ScriptWatchdog::ArmedRun::finish() noexcept {
    if (registered_) {
        registered_->finished.store(true);
        if (registered_->interrupted.load()) clearPendingInterrupt(thread_);
        registered_.reset();
        return;
    }
    if (!slot_) return;
    slot_->deadline.store(0);
    // The watchdog interrupts only a run still armed, attached as this is.
    if (slot_->interrupted.load()) clearPendingInterrupt(slot_->pythonThread);
    slot_.reset();
}

std::int64_t ScriptWatchdog::earliestSlotCheck() {
    std::int64_t next = kNever;
    for (const auto& slot : slots_) {
        const std::int64_t deadline = slot->deadline.load();
        if (deadline == 0) continue;
        next = std::min(next, slot->seenRun == slot->run.load() ? slot->checkAt : deadline);
    }
    return next;
}

std::int64_t ScriptWatchdog::checkSlots(std::int64_t now, std::unique_lock<std::mutex>& lock) {
    // A slot only this watchdog holds belongs to a thread that has ended.
    std::erase_if(slots_, [](const std::shared_ptr<ThreadSlot>& slot) {
        return slot.use_count() == 1 && slot->deadline.load() == 0;
    });
    std::vector<std::shared_ptr<ThreadSlot>> due;
    for (const auto& slot : slots_) {
        const std::int64_t deadline = slot->deadline.load();
        if (deadline == 0) continue;
        const std::uint64_t run = slot->run.load();
        if (slot->seenRun != run) {
            slot->seenRun = run;
            slot->checkAt = deadline;
            slot->told = false;
        }
        if (slot->checkAt <= now) due.push_back(slot);
    }
    if (due.empty()) return earliestSlotCheck();
    lock.unlock();
    {
        const PyGILState_STATE state = PyGILState_Ensure();
        // The run ends attached: with the interpreter lock held here, a slot
        // still armed for the run looked at is that run, not yet finished.
        for (const auto& slot : due) {
            if (slot->deadline.load() == 0 || slot->run.load() != slot->seenRun) continue;
            if (!slot->told) {
                spdlog::critical("[ScriptEngine] WATCHDOG: Script '{}' timeout. Interruption signal sent.",
                                 slot->label.load());
                slot->told = true;
            }
            slot->interrupted.store(true);
            PyThreadState_SetAsyncExc(slot->pythonThread, PyExc_SystemExit);
        }
        PyGILState_Release(state);
    }
    lock.lock();
    const std::int64_t again = nanos(Clock::now() + kRepeat);
    for (const auto& slot : due) slot->checkAt = again;
    return earliestSlotCheck();
}

void ScriptWatchdog::dropFinishedLocked() {
    std::erase_if(entries_, [](const Entry& e) { return e.run->finished.load(); });
}

void ScriptWatchdog::loop() {
    {
        // Let the interpreter know this thread once.
        const PyGILState_STATE state = PyGILState_Ensure();
        PyGILState_Release(state);
    }
    std::unique_lock lock(mutex_);
    std::uint64_t seen = registrations_;
    while (running_) {
        const auto now = Clock::now();
        dropFinishedLocked();
        std::vector<Entry> due;
        for (auto it = entries_.begin(); it != entries_.end();) {
            if (it->checkAt <= now) {
                due.push_back(std::move(*it));
                it = entries_.erase(it);
            } else {
                ++it;
            }
        }
        std::vector<Entry> again;
        for (auto& entry : due) {
            if (check(entry, now, lock)) again.push_back(std::move(entry));
            if (!running_) return;
        }
        for (auto& entry : again) entries_.push_back(std::move(entry));
        const std::int64_t slotsDue = checkSlots(nanos(now), lock);
        if (!running_) return;
        // While runs keep coming, wake at least every second to drop the
        // finished ones; after a quiet second, sleep until the next run.
        auto next = fromNanos(slotsDue);
        for (const auto& entry : entries_) next = std::min(next, entry.checkAt);
        if (registrations_ != seen || !entries_.empty()) next = std::min(next, Clock::now() + kIdleRecheck);
        seen = registrations_;
        wakeAt_ = next;
        wakeAtNs_.store(next == Clock::time_point::max() ? kNever : nanos(next));
        wakeEarly_ = false;
        // A run armed before the wake time was stored, and not seen above.
        if (const std::int64_t armed = earliestSlotCheck(); armed < nanos(next)) {
            next = fromNanos(armed);
            wakeAt_ = next;
            wakeAtNs_.store(armed);
        }
        if (next == Clock::time_point::max()) {
            signal_.wait(lock, [this] { return !running_ || wakeEarly_; });
        } else {
            signal_.wait_until(lock, next, [this] { return !running_ || wakeEarly_; });
        }
    }
}

bool ScriptWatchdog::check(Entry& entry, Clock::time_point now, std::unique_lock<std::mutex>& lock) {
    if (entry.run->finished.load()) return false;
    if (entry.pause) {
        if (entry.pause->paused.load()) {
            entry.checkAt = now + kPausedRecheck;
            return true;
        }
        const std::int64_t paused = entry.pause->pausedMs.exchange(0);
        if (paused > 0) entry.deadline += std::chrono::milliseconds(paused);
    }
    if (now < entry.deadline) {
        entry.checkAt = entry.deadline;
        return true;
    }
    lock.unlock();
    {
        const PyGILState_STATE state = PyGILState_Ensure();
        // The run sets `finished` attached, so this check and the raise
        // cannot straddle its end.
        if (!entry.run->finished.load()) {
            if (!entry.interrupted) {
                spdlog::critical("[ScriptEngine] WATCHDOG: Script '{}' timeout. Interruption signal sent.",
                                 entry.label);
            }
            entry.interrupted = true;
            entry.run->interrupted.store(true);
            PyThreadState_SetAsyncExc(entry.pythonThread, PyExc_SystemExit);
        }
        PyGILState_Release(state);
    }
    lock.lock();
    if (entry.run->finished.load()) return false;
    entry.checkAt = entry.deadline = Clock::now() + kRepeat;
    return true;
}

}  // namespace arvane::scripting
