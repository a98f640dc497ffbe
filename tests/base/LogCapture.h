/*
 * Swaps spdlog's default logger for one that writes into memory, so a test can assert on what was
 * logged. Messages reach the nested sink, which stores them as text under its own mutex, and
 * readers get copies taken under the same mutex. Captures must end in the reverse order of their
 * creation, or an older logger is put back too early.
 */
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace kordo_test {

// Collects "level|message" lines of the default logger for the life of the
// object, then puts the previous default logger back.
class LogCapture {
public:
    LogCapture() : previous_(spdlog::default_logger()), sink_(std::make_shared<Sink>()) {
        auto logger = std::make_shared<spdlog::logger>("capture", sink_);
        // Lets the lowest levels through; a new spdlog logger would otherwise drop trace and debug
        // messages.
        logger->set_level(spdlog::level::trace);
        spdlog::set_default_logger(logger);
    }
    ~LogCapture() { spdlog::set_default_logger(previous_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const { return sink_->lines(); }

    // Lines whose text contains `needle`.
    std::vector<std::string> matching(const std::string& needle) const {
        std::vector<std::string> out;
        for (auto& line : lines())
            if (line.find(needle) != std::string::npos) out.push_back(line);
        return out;
    }

private:
    class Sink final : public spdlog::sinks::base_sink<std::mutex> {
    public:
        std::vector<std::string> lines() {
            // The mutex base_sink holds while it calls sink_it_, so a copy is never made halfway
            // through an append from another thread.
            std::lock_guard lock(this->mutex_);
            return lines_;
        }

    protected:
        void sink_it_(const spdlog::details::log_msg& msg) override {
            // Both views are copied by length because they need not end in a null byte. A warning
            // is stored as "warning|text", with spdlog's full level name.
            lines_.push_back(std::string(spdlog::level::to_string_view(msg.level).data(),
                                         spdlog::level::to_string_view(msg.level).size()) +
                             "|" + std::string(msg.payload.data(), msg.payload.size()));
        }
        void flush_() override {}

    private:
        std::vector<std::string> lines_;
    };

    std::shared_ptr<spdlog::logger> previous_;
    std::shared_ptr<Sink> sink_;
};

}  // namespace kordo_test
