/*
 * Builds the process-wide logger in two stages: a console-only logger first, then one that shares
 * the same console sink and adds a rotating file. If the second stage throws, the first logger is
 * still installed and reports the reason. Warnings and worse are flushed at once; the rest can
 * wait for the periodic flusher.
 */
#include "core/base/Logging.h"

#include <chrono>
#include <memory>
#include <string>

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

namespace arvane::core {
namespace {

constexpr const char* kLoggerName = "kordo";

void installDefault(const std::shared_ptr<spdlog::logger>& logger, spdlog::level::level_enum level) {
    logger->set_level(level);
    logger->set_pattern(kLogPattern, spdlog::pattern_time_type::local);
    spdlog::set_default_logger(logger);
    // Applies to loggers that are already registered, so it has to follow set_default_logger.
    spdlog::flush_on(spdlog::level::warn);
}

}  // namespace

spdlog::level::level_enum parseLogLevel(std::string_view text) {
    if (text == "info") return spdlog::level::info;
    if (text == "warn") return spdlog::level::warn;
    if (text == "error") return spdlog::level::err;
    return spdlog::level::debug;
}

void setupLogging(const std::filesystem::path& logPath, std::string_view levelText) {
    // A record must pass the logger's level and then the sink's. With an empty text the logger and
    // console stand at debug and the file at info, so a debug line reaches the console only; with
    // "warn" all three stand at warn.
    const auto level = levelText.empty() ? spdlog::level::debug : parseLogLevel(levelText);
    const auto fileLevel = levelText.empty() ? spdlog::level::info : level;

    auto console = std::make_shared<spdlog::sinks::stdout_color_sink_mt>();
    console->set_level(level);
    // The console logger goes in first so that a file that cannot be opened
    // still leaves a working log.
    installDefault(std::make_shared<spdlog::logger>(kLoggerName, console), level);

    try {
        const auto folder = logPath.parent_path();
        if (!folder.empty()) std::filesystem::create_directories(folder);
        auto file = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
            logPath.string(), kLogFileMaxBytes, kLogFileRotatedCount);
        file->set_level(fileLevel);
        spdlog::sinks_init_list sinks{console, file};
        installDefault(std::make_shared<spdlog::logger>(kLoggerName, sinks), level);
    } catch (const std::exception& e) {
        spdlog::error("[Kordo] File sink at '{}' could not be opened: {} — continuing with console-only logging.",
                      logPath.string(), e.what());
    }
}

void startPeriodicLogFlush() { spdlog::flush_every(std::chrono::seconds(1)); }

void stopPeriodicLogFlush() {
    // A zero interval installs an inactive flusher, which ends and joins the old thread.
    spdlog::flush_every(std::chrono::seconds(0));
}

}  // namespace arvane::core
