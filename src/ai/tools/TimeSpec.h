#pragma once
// The one grammar in which models and clients name an instant: "now",
// "-<n>[smhd]" or ISO-8601 UTC with an optional fraction. Everything
// isoTimeText writes parses back to the same millisecond.

#include <chrono>
#include <optional>
#include <string_view>

namespace arvane::ai::tools {

std::optional<std::chrono::system_clock::time_point> parseTimeSpec(std::string_view text,
                                                                   std::chrono::system_clock::time_point now);

}  // namespace arvane::ai::tools
