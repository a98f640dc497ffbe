#pragma once
// What the reports feature reads of the project at start-up.

#include <cstdint>
#include <filesystem>

#include <nlohmann/json_fwd.hpp>

namespace arvane::app {

// The number of report runs to keep: `reportRunRetention` of the project
// document, 200 when absent or unreadable, and never below 1. `projectPath`
// only names the file in the warning.
std::int32_t readReportRunRetention(const nlohmann::json& document, const std::filesystem::path& projectPath);

}  // namespace arvane::app
