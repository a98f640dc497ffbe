#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

#include <spdlog/common.h>

namespace arvane::core {

inline constexpr std::size_t kLogFileMaxBytes = 10 * 1024 * 1024;
inline constexpr std::size_t kLogFileRotatedCount = 3;
inline constexpr const char* kLogPattern = "[%Y-%m-%d %H:%M:%S.%e] [%^%l%$] [%n] %v";

// "debug", "info", "warn", "error"; anything else is debug (the command line
// has refused other texts already).
spdlog::level::level_enum parseLogLevel(std::string_view text);

// Installs the process-wide "kordo" logger: console always, plus a rotating
// file at `logPath` when it can be opened (its folder is created). An empty
// level text means debug on the console and info in the file. Never throws: a
// file that cannot be opened costs the file only.
void setupLogging(const std::filesystem::path& logPath, std::string_view levelText);

// The logging library's one-second flusher. Start it only after the shutdown
// signals are blocked so its thread inherits the mask; stopping joins it.
void startPeriodicLogFlush();
void stopPeriodicLogFlush();

}  // namespace arvane::core
