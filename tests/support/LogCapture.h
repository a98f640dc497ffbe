#pragma once

#include <algorithm>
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
// without one, so captures must never change it while threads may log.
inline std::shared_ptr<spdlog::sinks::dist_sink_mt> captureHub(const std::shared_ptr<spdlog::logger>& logger) {
    static const auto hub = std::make_shared<spdlog::sinks::dist_sink_mt>();
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    auto& sinks = logger->sinks();
    if (std::find(sinks.begin(), sinks.end(), hub) == sinks.end()) sinks.push_back(hub);
    return hub;
}

// Collects the messages of the default logger, at every level, while alive.
class LogCapture {
public:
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

    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (auto& entry : sink_->entries()) out.push_back(std::move(entry.second));
        return out;
    }
    std::size_t count(const std::string& needle) const {
        std::size_t n = 0;
        for (const auto& entry : sink_->entries()) n += entry.second.find(needle) != std::string::npos;
        return n;
    }
    std::size_t count(spdlog::level::level_enum level, const std::string& needle) const {
        std::size_t n = 0;
        for (const auto& [lvl, line] : sink_->entries()) n += lvl == level && line.find(needle) != std::string::npos;
        return n;
    }
    bool has(const std::string& exact) const {
        for (const auto& entry : sink_->entries())
            if (entry.second == exact) return true;
        return false;
    }
    void clear() { sink_->clear(); }

private:
    class Sink final : public spdlog::sinks::base_sink<std::mutex> {
    public:
        std::vector<std::pair<spdlog::level::level_enum, std::string>> entries() {
            std::lock_guard lk(this->mutex_);
            return entries_;
        }
        void clear() {
            std::lock_guard lk(this->mutex_);
            entries_.clear();
        }

    protected:
        void sink_it_(const spdlog::details::log_msg& msg) override {
            entries_.emplace_back(msg.level, std::string(msg.payload.data(), msg.payload.size()));
        }
        void flush_() override {}

    private:
        std::vector<std::pair<spdlog::level::level_enum, std::string>> entries_;
    };

    std::shared_ptr<Sink> sink_;
    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<spdlog::sinks::dist_sink_mt> hub_;
    spdlog::level::level_enum previousLevel_;
};

}  // namespace kordo::testsupport
