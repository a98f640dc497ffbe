/*
 * Captures what spdlog's default logger writes so that tests can search it. One shared CaptureSink
 * copies each message into the buffers attached to it, and a LogCapture attaches its own buffer
 * for as long as it lives. Attaching, detaching, reading and logging all take the sink's one
 * mutex.
 */
#pragma once

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace kordo::test {

struct LogLine {
    spdlog::level::level_enum level;
    std::string text;
    std::chrono::system_clock::time_point time;
};

// One sink on the default logger for the whole test program, installed before
// main: the logger's sink list is not safe to change while threads log.
class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    static std::shared_ptr<CaptureSink> instance();

    void attach(std::vector<LogLine>* buffer) {
        std::lock_guard lock(mutex_);
        buffers_.push_back(buffer);
    }
    void detach(std::vector<LogLine>* buffer) {
        std::lock_guard lock(mutex_);
        buffers_.erase(std::remove(buffers_.begin(), buffers_.end(), buffer), buffers_.end());
    }
    // The mutex is not recursive, so f must not log through the default logger: that would lock it
    // again on the same thread.
    template <typename F>
    auto withLock(F&& f) {
        std::lock_guard lock(mutex_);
        return f();
    }

protected:
    // base_sink calls this with mutex_ already held. The text is copied because the payload is
    // only a view into the logger's buffer.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        for (auto* b : buffers_) b->push_back({msg.level, std::string(msg.payload.data(), msg.payload.size()), msg.time});
    }
    void flush_() override {}

private:
    std::vector<std::vector<LogLine>*> buffers_;
};

// Collects what the default logger writes while it lives.
class LogCapture final {
public:
    using Line = LogLine;

    LogCapture() : sink_(CaptureSink::instance()) {
        sink_->attach(&lines_);
        spdlog::default_logger()->set_level(spdlog::level::debug);
    }
    // Detaching first keeps the sink from writing into lines_ once it is destroyed.
    ~LogCapture() { sink_->detach(&lines_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<Line> lines() const {
        return sink_->withLock([this] { return lines_; });
    }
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

private:
    std::shared_ptr<CaptureSink> sink_;
    std::vector<Line> lines_;
};

}  // namespace kordo::test
