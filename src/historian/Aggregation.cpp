/*
 * Converts aggregation modes to and from their text names and works out the limits of
 * time-weighted scans. The row limit comes from an environment variable, is checked by
 * parseMaxScanRows and then kept for the life of the process, and defaultTimeWeightedOptions puts
 * it into the options.
 */
#include "historian/Aggregation.h"

#include "core/base/Ascii.h"

#include <charconv>
#include <cstdlib>

#include <spdlog/spdlog.h>

namespace arvane::historian {

std::optional<AggregationMode> parseAggregationMode(std::string_view text) {
    const std::string lower = core::lowerAscii(text);
    static constexpr std::pair<std::string_view, AggregationMode> kNames[] = {
        {"avg", AggregationMode::Avg},     {"min", AggregationMode::Min},
        {"max", AggregationMode::Max},     {"first", AggregationMode::First},
        {"last", AggregationMode::Last},   {"range", AggregationMode::Range},
        {"timeweightedavg", AggregationMode::TimeWeightedAvg}, {"integral", AggregationMode::Integral},
    };
    for (const auto& [name, mode] : kNames) {
        if (lower == name) return mode;
    }
    return std::nullopt;
}

std::string aggregationModeName(AggregationMode mode) {
    switch (mode) {
        case AggregationMode::Avg: return "avg";
        case AggregationMode::Min: return "min";
        case AggregationMode::Max: return "max";
        case AggregationMode::First: return "first";
        case AggregationMode::Last: return "last";
        case AggregationMode::TimeWeightedAvg: return "timeWeightedAvg";
        case AggregationMode::Integral: return "integral";
        // Range shares the default, so it has no case of its own.
        default: return "range";
    }
}

bool isTimeWeighted(AggregationMode mode) noexcept {
    return mode == AggregationMode::TimeWeightedAvg || mode == AggregationMode::Integral;
}

// The whole text must be decimal digits: "250000" is taken, while "+250000", "250000x", a number
// too large for 64 bits and "50000", which is under the minimum, give the fallback. For the same
// reason "0" cannot be used to ask for no limit.
std::uint64_t parseMaxScanRows(std::optional<std::string_view> text, std::uint64_t fallback) {
    if (!text || text->empty()) return fallback;
    const std::string_view t = *text;
    std::uint64_t value = 0;
    bool ok = t.front() >= '0' && t.front() <= '9';
    if (ok) {
        const auto res = std::from_chars(t.data(), t.data() + t.size(), value, 10);
        ok = res.ec == std::errc{} && res.ptr == t.data() + t.size() && value >= kSmallestMaxScanRows;
    }
    if (ok) return value;
    spdlog::warn("[Historian] ARVANE_HISTORIAN_MAX_SCAN_ROWS='{}' is not a whole number >= {}; using the default of {}.",
                 t, kSmallestMaxScanRows, fallback);
    return fallback;
}

std::uint64_t historianMaxScanRows() {
    static const std::uint64_t limit = [] {
        const char* text = std::getenv("ARVANE_HISTORIAN_MAX_SCAN_ROWS");
        return parseMaxScanRows(text != nullptr ? std::optional<std::string_view>(text) : std::nullopt);
    }();
    return limit;
}

TimeWeightedOptions defaultTimeWeightedOptions() {
    TimeWeightedOptions o;
    o.maxHoldSeconds = 3600;
    o.pageSize = 50000;
    // A bare TimeWeightedOptions has maxScanRows 0, which means no limit; this function is what
    // applies the configured one.
    o.maxScanRows = historianMaxScanRows();
    return o;
}

}  // namespace arvane::historian
