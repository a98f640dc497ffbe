#include <Python.h>

#include "scripting/ScriptWatchdog.h"

#include <spdlog/spdlog.h>

#include <algorithm>

namespace arvane::scripting {

namespace {
constexpr auto kRepeat = std::chrono::milliseconds(250);
constexpr auto kPausedRecheck = std::chrono::milliseconds(100);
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
        heap_.clear();
    }
    signal_.notify_all();
    if (thread_.joinable()) thread_.join();
}

std::shared_ptr<std::atomic<bool>> ScriptWatchdog::registerDeadline(std::string label, std::int64_t limitMs,
                                                                    std::shared_ptr<WatchdogPause> pause) {
    auto finished = std::make_shared<std::atomic<bool>>(false);
    {
        std::lock_guard lock(mutex_);
        const auto deadline = Clock::now() + std::chrono::milliseconds(limitMs);
        heap_.push_back(Entry{deadline, currentPythonThread(), finished, std::move(label), std::move(pause), deadline});
        std::push_heap(heap_.begin(), heap_.end(), Later{});
    }
    signal_.notify_one();
    return finished;
}

void ScriptWatchdog::loop() {
    {
        // Let the interpreter know this thread once.
        const PyGILState_STATE state = PyGILState_Ensure();
        PyGILState_Release(state);
    }
    std::unique_lock lock(mutex_);
    while (true) {
        signal_.wait(lock, [this] { return !heap_.empty() || !running_; });
        if (!running_) return;
        const auto top = heap_.front().checkAt;
        signal_.wait_until(lock, top, [this, top] {
            return !running_ || heap_.empty() || heap_.front().checkAt < top || Clock::now() >= top;
        });
        if (!running_) return;
        const auto now = Clock::now();
        std::vector<Entry> again;
        while (!heap_.empty() && heap_.front().checkAt <= now) {
            std::pop_heap(heap_.begin(), heap_.end(), Later{});
            Entry entry = std::move(heap_.back());
            heap_.pop_back();
            if (check(entry, now, lock)) again.push_back(std::move(entry));
            if (!running_) return;
        }
        for (auto& entry : again) {
            heap_.push_back(std::move(entry));
            std::push_heap(heap_.begin(), heap_.end(), Later{});
        }
    }
}

bool ScriptWatchdog::check(Entry& entry, Clock::time_point now, std::unique_lock<std::mutex>& lock) {
    if (entry.finished->load()) return false;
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
        if (!entry.finished->load()) {
            if (!entry.interrupted) {
                spdlog::critical("[ScriptEngine] WATCHDOG: Script '{}' timeout. Interruption signal sent.",
                                 entry.label);
            }
            entry.interrupted = true;
            PyThreadState_SetAsyncExc(entry.pythonThread, PyExc_SystemExit);
        }
        PyGILState_Release(state);
    }
    lock.lock();
    if (entry.finished->load()) return false;
    entry.checkAt = entry.deadline = Clock::now() + kRepeat;
    return true;
}

}  // namespace arvane::scripting
