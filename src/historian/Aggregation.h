#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace arvane::historian {

// Six modes are computed by the database; the time-weighted two by
// computeTimeWeighted over paged raw rows.
enum class AggregationMode : std::int32_t {
    Avg = 0,
    Min = 1,
    Max = 2,
    First = 3,
    Last = 4,
    Range = 5,
    TimeWeightedAvg = 6,
    Integral = 7,
};

// Case-insensitive: "avg" .. "range", "timeweightedavg", "integral".
std::optional<AggregationMode> parseAggregationMode(std::string_view text);
// "range" for values outside the enumeration.
std::string aggregationModeName(AggregationMode mode);
bool isTimeWeighted(AggregationMode mode) noexcept;

struct TimeWeightedOptions {
    std::int64_t maxHoldSeconds = 3600;  // 0 or less: a sample holds until the next
    std::int64_t pageSize = 50000;       // 0 counts as 1
    std::uint64_t maxScanRows = 0;       // 0: no limit
};

inline constexpr std::uint64_t kDefaultMaxScanRows = 5000000;
inline constexpr std::uint64_t kSmallestMaxScanRows = 100000;

// The row limit from the text of ARVANE_HISTORIAN_MAX_SCAN_ROWS (absent when
// unset or empty); an unusable text is logged and gives the default.
std::uint64_t parseMaxScanRows(std::optional<std::string_view> text, std::uint64_t fallback = kDefaultMaxScanRows);
// The environment is read on the first call only.
std::uint64_t historianMaxScanRows();
TimeWeightedOptions defaultTimeWeightedOptions();

}  // namespace arvane::historian
