#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace kordo::test {

// Collects what the default logger writes while it lives.
class LogCapture final {
public:
    LogCapture() : sink_(std::make_shared<Sink>()) {
        logger_ = spdlog::default_logger();
        previousLevel_ = logger_->level();
        logger_->sinks().push_back(sink_);
        logger_->set_level(spdlog::level::debug);
    }
    ~LogCapture() {
        auto& sinks = logger_->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
        logger_->set_level(previousLevel_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    struct Line {
        spdlog::level::level_enum level;
        std::string text;
    };

    std::vector<Line> lines() const { return sink_->lines(); }
    bool contains(const std::string& text) const {
        for (const auto& l : lines())
            if (l.text.find(text) != std::string::npos) return true;
        return false;
    }
    bool containsAt(spdlog::level::level_enum level, const std::string& text) const {
        for (const auto& l : lines())
            if (l.level == level && l.text == text) return true;
        return false;
    }
    void clear() { sink_->clear(); }

private:
    class Sink final : public spdlog::sinks::base_sink<std::mutex> {
    public:
        std::vector<Line> lines() {
            std::lock_guard lock(mutex_);
            return lines_;
        }
        void clear() {
            std::lock_guard lock(mutex_);
            lines_.clear();
        }

    protected:
        void sink_it_(const spdlog::details::log_msg& msg) override {
            lines_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
        }
        void flush_() override {}

    private:
        std::vector<Line> lines_;
    };

    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<Sink> sink_;
    spdlog::level::level_enum previousLevel_;
};

}  // namespace kordo::test
