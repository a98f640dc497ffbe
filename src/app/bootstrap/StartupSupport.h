#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace arvane::core {

class TagManager;
class IAlarmEvaluator;

// Sends "READY=1\n" to the socket NOTIFY_SOCKET names ("@" = abstract name);
// problems are warnings, never failures.
void notifyServiceManagerReady();

// ARVANE_STARTUP_HOLD_MS read the way strtol reads it; 0 unless 1..600000.
std::int64_t startupHoldMs(const char* text);

struct WebRootChoice {
    std::string path;
    std::string logLine;
};
// First match: the --web-dist option, ARVANE_WEB_DIST, an existing configured
// directory, the install layout beside the executable, else the setting as is.
WebRootChoice resolveWebRoot(const std::string& option, const char* environment, const std::string& configured,
                             const std::filesystem::path& executableDir);

// The directory of the running executable; empty when it cannot be read.
std::filesystem::path executableDirectory();

// The number of report runs to keep: `reportRunRetention` of the project file,
// 200 when absent or unreadable, and never below 1.
std::int32_t readReportRunRetention(const std::filesystem::path& projectPath);

// Hands the current value of every alarmed tag to the alarm evaluator once, so
// conditions that already hold when alarms attach are not missed until the
// tag next changes. Bad-quality and non-numeric values are skipped.
std::size_t evaluateAlarmedTagsOnce(TagManager& tagManager, IAlarmEvaluator& alarms);

}  // namespace arvane::core
