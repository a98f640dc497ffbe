#pragma once

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/spdlog.h>

namespace kordo::testsupport {

// One sink on the default logger that every capture joins and leaves under
// its own lock: the logger's sink list is read by every logging thread
// without one, so captures must never change it while threads may log. It is
// put in place before main (below); a test that installs a new default logger
// gets it added again by the next capture.
inline std::shared_ptr<spdlog::sinks::dist_sink_mt> captureHub(
    const std::shared_ptr<spdlog::logger>& logger = spdlog::default_logger()) {
    static const auto hub = std::make_shared<spdlog::sinks::dist_sink_mt>();
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    auto& sinks = logger->sinks();
    if (std::find(sinks.begin(), sinks.end(), hub) == sinks.end()) sinks.push_back(hub);
    return hub;
}

// Installed during static initialisation, before any test starts a thread.
inline const bool kCaptureHubInstalled = (captureHub(), true);

// Collects the messages of the default logger, at every level, while alive.
class LogCapture {
public:
    struct Line {
        spdlog::level::level_enum level;
        std::string text;
        std::chrono::system_clock::time_point time;
    };

    LogCapture() : sink_(std::make_shared<Sink>()) {
        logger_ = spdlog::default_logger();
        previousLevel_ = logger_->level();
        hub_ = captureHub(logger_);
        hub_->add_sink(sink_);
        logger_->set_level(spdlog::level::trace);
    }
    ~LogCapture() {
        hub_->remove_sink(sink_);
        logger_->set_level(previousLevel_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Every line with its level and time.
    std::vector<Line> entries() const { return sink_->entries(); }

    // The messages alone.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (auto& entry : sink_->entries()) out.push_back(std::move(entry.text));
        return out;
    }
    // The messages as "level|message", for tests that hold the level too.
    std::vector<std::string> leveled() const {
        std::vector<std::string> out;
        for (const auto& entry : sink_->entries()) out.push_back(leveledText(entry));
        return out;
    }
    // The "level|message" lines whose message contains `needle`.
    std::vector<std::string> matching(const std::string& needle) const {
        std::vector<std::string> out;
        for (const auto& entry : sink_->entries())
            if (entry.text.find(needle) != std::string::npos) out.push_back(leveledText(entry));
        return out;
    }
    std::size_t count(const std::string& needle) const {
        std::size_t n = 0;
        for (const auto& entry : sink_->entries()) n += entry.text.find(needle) != std::string::npos;
        return n;
    }
    std::size_t count(spdlog::level::level_enum level, const std::string& needle) const {
        std::size_t n = 0;
        for (const auto& entry : sink_->entries())
            n += entry.level == level && entry.text.find(needle) != std::string::npos;
        return n;
    }
    bool contains(const std::string& needle) const { return count(needle) > 0; }
    // A line at `level` whose message is exactly `text`.
    bool containsAt(spdlog::level::level_enum level, const std::string& exact) const {
        for (const auto& entry : sink_->entries())
            if (entry.level == level && entry.text == exact) return true;
        return false;
    }
    bool has(const std::string& exact) const {
        for (const auto& entry : sink_->entries())
            if (entry.text == exact) return true;
        return false;
    }
    void clear() { sink_->clear(); }

private:
    static std::string leveledText(const Line& entry) {
        const auto name = spdlog::level::to_string_view(entry.level);
        return std::string(name.data(), name.size()) + "|" + entry.text;
    }

    class Sink final : public spdlog::sinks::base_sink<std::mutex> {
    public:
        std::vector<Line> entries() {
            std::lock_guard lk(this->mutex_);
            return entries_;
        }
        void clear() {
            std::lock_guard lk(this->mutex_);
            entries_.clear();
        }

    protected:
        void sink_it_(const spdlog::details::log_msg& msg) override {
            entries_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size()), msg.time});
        }
        void flush_() override {}

    private:
        std::vector<Line> entries_;
    };

    std::shared_ptr<Sink> sink_;
    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<spdlog::sinks::dist_sink_mt> hub_;
    spdlog::level::level_enum previousLevel_;
};

}  // namespace kordo::testsupport
