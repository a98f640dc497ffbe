#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace arvane::alarms {

// A part of the tag tree whose alarms are counted together: one provider's
// folder, or the same folder path across every provider.
struct AlarmFolder {
    bool allProviders = true;
    std::string provider;  // upper-case; empty when allProviders
    std::string path;      // no trailing "/"; empty for the root
    bool operator==(const AlarmFolder&) const = default;
};

// Counts by priority (0 diagnostic .. 4 critical). An active unacknowledged
// alarm counts in both `active` and `activeUnacked`.
struct AlarmSummaryCounts {
    std::array<std::int32_t, 5> active{};
    std::array<std::int32_t, 5> activeUnacked{};
    std::array<std::int32_t, 5> clearedUnacked{};
    bool operator==(const AlarmSummaryCounts&) const = default;
};

inline constexpr std::string_view kAlarmFolderPrefix = "[@ALARMS]";

// True when the subscription path begins with exactly "[@ALARMS]".
bool isAlarmFolderPath(std::string_view path) noexcept;
// The folder named after the prefix; empty for other paths and malformed folders.
std::optional<AlarmFolder> parseAlarmFolderPath(std::string_view path);
// Blank text is the root of all providers; "[name]rest" names one provider.
std::optional<AlarmFolder> parseAlarmFolderText(std::string_view text);
// The path alone when allProviders, else "[" provider "]" path.
std::string alarmFolderKey(const AlarmFolder& folder);
// Whole path segments only: folder Area1 holds Area1/Pump but not Area10.
bool alarmInFolder(std::string_view tagPath, const AlarmFolder& folder);
// The keys of every folder holding the tag, broadest first.
std::vector<std::string> alarmFolderKeysForTag(std::string_view tagPath);

}  // namespace arvane::alarms
