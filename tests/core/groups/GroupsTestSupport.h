#pragma once

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "core/tags/EventBus.h"
#include "core/tags/InternalProvider.h"
#include "core/tags/TagManager.h"

namespace groupstest {

// A folder under the system temp dir, removed with everything in it.
class TempDir {
public:
    TempDir() {
        static std::atomic<int> counter{0};
        path_ = std::filesystem::temp_directory_path() /
                ("kordo-groups-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// Collects the log lines of the default logger while alive.
class LogCapture {
public:
    LogCapture() : sink_(std::make_shared<Sink>()) {
        logger_ = spdlog::default_logger();
        previousLevel_ = logger_->level();
        logger_->sinks().push_back(sink_);
        logger_->set_level(spdlog::level::trace);
    }
    ~LogCapture() {
        auto& sinks = logger_->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
        logger_->set_level(previousLevel_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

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
    spdlog::level::level_enum previousLevel_;
};

// A tag manager whose DEFAULT provider publishes on the manager's bus.
inline std::unique_ptr<arvane::core::TagManager> makeTagManager(const TempDir& dir) {
    using namespace arvane::core;
    auto bus = std::make_unique<EventBus>();
    auto provider = std::make_unique<InternalProvider>("DEFAULT", dir.file("arvane_memory_DEFAULT.db"));
    EventBus* raw = bus.get();
    provider->setChangeListener([raw](const TagChangeEvent& e) { raw->publish(e); });
    return std::make_unique<TagManager>(std::move(provider), std::move(bus));
}

inline std::shared_ptr<arvane::core::InternalProvider> addProvider(arvane::core::TagManager& tm, const TempDir& dir,
                                                                   const std::string& name) {
    using namespace arvane::core;
    auto p = std::make_shared<InternalProvider>(name, dir.file("arvane_memory_" + name + ".db"));
    EventBus* bus = tm.eventBus();
    p->setChangeListener([bus](const TagChangeEvent& e) { bus->publish(e); });
    tm.registerProvider(name, p);
    return p;
}

inline arvane::core::TagSample good(arvane::core::TagValue v, arvane::core::TimePoint t = 1'000'000'000) {
    return arvane::core::TagSample{std::move(v), arvane::core::TagQuality::Good, t};
}

// Polls until `done` holds or the deadline passes.
inline bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

}  // namespace groupstest
