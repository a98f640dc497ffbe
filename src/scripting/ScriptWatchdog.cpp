#include <Python.h>

#include "scripting/ScriptWatchdog.h"

#include <spdlog/spdlog.h>

#include <algorithm>

namespace arvane::scripting {

namespace {
constexpr auto kRepeat = std::chrono::milliseconds(250);
constexpr auto kPausedRecheck = std::chrono::milliseconds(100);
constexpr auto kIdleRecheck = std::chrono::seconds(1);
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
        // While runs keep coming, wake at least every second to drop the
        // finished ones; after a quiet second, sleep until the next run.
        auto next = Clock::time_point::max();
        for (const auto& entry : entries_) next = std::min(next, entry.checkAt);
        if (registrations_ != seen || !entries_.empty()) next = std::min(next, Clock::now() + kIdleRecheck);
        seen = registrations_;
        wakeAt_ = next;
        wakeEarly_ = false;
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
