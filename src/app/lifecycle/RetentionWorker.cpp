/*
 * Runs a cleanup step on its own thread and supplies two helpers for such steps. The loop sleeps,
 * runs the step and picks the next wait from its answer, which matches what runBatchedRetention
 * returns: true when the budget ran out with work left. The mutex guards the stop flag and is not
 * held while the step runs.
 */
#include "app/lifecycle/RetentionWorker.h"

#include <algorithm>
#include <exception>
#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

namespace arvane::app {

RetentionWorker::RetentionWorker(std::string name, Step step, std::int64_t intervalMs, std::int64_t busyIntervalMs,
                                 std::int64_t initialDelayMs)
    : name_(std::move(name)),
      step_(std::move(step)),
      intervalMs_(intervalMs),
      busyIntervalMs_(busyIntervalMs),
      initialDelayMs_(initialDelayMs) {}

RetentionWorker::~RetentionWorker() { stop(); }

// Does nothing while a thread exists. After stop has joined the thread, start can launch a new
// one, which waits the initial delay again.
void RetentionWorker::start() {
    std::lock_guard lock(mutex_);
    if (thread_.joinable()) return;
    stopRequested_ = false;
    thread_ = std::thread([this] { loop(); });
}

void RetentionWorker::stop() {
    {
        std::lock_guard lock(mutex_);
        stopRequested_ = true;
    }
    wake_.notify_all();
    // Joined without the mutex, which the loop needs in order to see the flag. A step already
    // running is waited for. A step that calls stop itself skips the join, since a thread cannot
    // join itself.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void RetentionWorker::loop() {
    std::int64_t waitMs = initialDelayMs_;
    while (true) {
        {
            std::unique_lock lock(mutex_);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
            // The predicate is tested before sleeping too, so a stop requested during a step ends
            // the loop at once.
            if (wake_.wait_until(lock, deadline, [this] { return stopRequested_; })) return;
        }
        try {
            if (!step_) throw std::bad_function_call();
            waitMs = step_() ? busyIntervalMs_ : intervalMs_;
        } catch (const std::exception& e) {
            spdlog::warn("[{}] Retention step failed: {}", name_, e.what());
            waitMs = intervalMs_;
        } catch (...) {
            spdlog::warn("[{}] Retention step failed: unknown exception", name_);
            waitMs = intervalMs_;
        }
    }
}

std::int64_t readSectionIntSetting(const nlohmann::json& section, const std::string& key, std::int64_t fallback) {
    if (!section.is_object()) return fallback;
    const auto k = section.find(key);
    if (k == section.end() || !k->is_number_integer()) return fallback;
    // Capped while still unsigned: a value above the signed 64-bit range would turn negative if
    // converted first and clamp to 0 instead of 36500.
    if (k->is_number_unsigned()) return static_cast<std::int64_t>(std::min<std::uint64_t>(k->get<std::uint64_t>(), 36500));
    return std::clamp<std::int64_t>(k->get<std::int64_t>(), 0, 36500);
}

bool runBatchedRetention(const std::function<std::int64_t()>& pass, std::chrono::milliseconds budget,
                         std::int64_t& total) {
    total = 0;
    const auto started = std::chrono::steady_clock::now();
    while (true) {
        const std::int64_t removed = pass();
        // A negative count ends the run like zero and is not subtracted. Passes of 500, 200 and 0
        // give a total of 700 and false; the budget is checked after a pass, so at least one runs.
        total += std::max<std::int64_t>(removed, 0);
        if (removed <= 0) return false;
        if (std::chrono::steady_clock::now() - started >= budget) return true;
    }
}

}  // namespace arvane::app
