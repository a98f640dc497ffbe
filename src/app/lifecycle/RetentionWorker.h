#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json_fwd.hpp>

namespace arvane::app {

// Runs a retention step after an initial delay and then at intervals, sooner
// while the step reports more work. A step that throws is logged and tried
// again after the normal interval; the worker never stops by itself.
class RetentionWorker final {
public:
    using Step = std::function<bool()>;

    RetentionWorker(std::string name, Step step, std::int64_t intervalMs, std::int64_t busyIntervalMs,
                    std::int64_t initialDelayMs);
    ~RetentionWorker();
    RetentionWorker(const RetentionWorker&) = delete;
    RetentionWorker& operator=(const RetentionWorker&) = delete;

    void start();
    void stop();

private:
    void loop();

    std::string name_;
    Step step_;
    std::int64_t intervalMs_;
    std::int64_t busyIntervalMs_;
    std::int64_t initialDelayMs_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopRequested_ = false;
    std::thread thread_;
};

// The integer member `key` of a configuration section clamped to 0..36500;
// `fallback` when the section is not an object or the member is absent or not
// an integer.
std::int64_t readSectionIntSetting(const nlohmann::json& section, const std::string& key, std::int64_t fallback);

// Calls `pass` (which deletes one batch and answers how many went) until a
// batch is empty (false) or `budget` has passed (true: more work left).
bool runBatchedRetention(const std::function<std::int64_t()>& pass, std::chrono::milliseconds budget,
                         std::int64_t& total);

}  // namespace arvane::app
