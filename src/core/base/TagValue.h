#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace arvane::core {

// The alternative numbers (variant index) are fixed: providers compare them to
// detect a change of data type and tags remember the number of their last raw
// device value.
using TagValue = std::variant<bool,          // 0
                              std::int32_t,  // 1
                              std::int64_t,  // 2
                              float,         // 3
                              double,        // 4
                              std::string>;  // 5

enum class TagQuality : std::int32_t { Good = 0, Bad = 1, Uncertain = 2, Stale = 3 };

// Nanoseconds since the Unix epoch on the wall clock.
using TimePoint = std::int64_t;

}  // namespace arvane::core
