#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/base/TagValue.h"

namespace arvane::historian {

using core::TagQuality;
using core::TagValue;
// Nanoseconds since the Unix epoch on the wall clock.
using TimePoint = core::TimePoint;

inline constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
// A raw read without a row limit.
inline constexpr std::size_t kNoRowLimit = std::numeric_limits<std::size_t>::max();

// The whole second a time falls in. Rounds toward minus infinity, so a time
// half a second before the epoch lies in second -1, not in second 0.
constexpr std::int64_t secondOf(TimePoint t) noexcept {
    const std::int64_t q = t / kNanosPerSecond;
    return (t % kNanosPerSecond < 0) ? q - 1 : q;
}

// One history row. The databases keep whole seconds; rows read back carry
// their second times 10^9.
struct HistoryRecord {
    std::string tagPath;
    TagValue value{false};
    TagQuality quality = TagQuality::Good;
    TimePoint timestamp = 0;
    std::string connectionName;
};

// One bucket of an aggregated read. The database modes fill min..last, the
// time-weighted modes fill timeWeightedAvg..coveredFraction.
struct AggregatedBucket {
    TimePoint timestamp = 0;
    std::optional<double> min;
    std::optional<double> max;
    std::optional<double> avg;
    std::optional<double> first;
    std::optional<double> last;
    std::optional<double> timeWeightedAvg;
    std::optional<double> integral;
    double coveredSeconds = 0.0;
    std::optional<double> coveredFraction;
    std::int64_t count = 0;
    std::int64_t goodCount = 0;
    std::int64_t badCount = 0;
    TagQuality quality = TagQuality::Good;
};

// One page of a keyset-paged read over (second, row id).
struct HistoryPage {
    std::vector<HistoryRecord> records;
    bool more = false;             // the page is full: more rows may follow
    std::int64_t lastTimestamp = 0;  // stored second of the last row read
    std::int64_t lastId = -1;        // row id of the last row read
    bool failed = false;           // the read failed part-way
};

// The database failed while reading rows a computed answer depends on.
class HistoryReadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A time-weighted read would scan more rows than it is allowed to.
class HistoryScanLimitError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Bucket layout shared by every aggregation: whole seconds from the start,
// the width rounded up so that `buckets` buckets cover the span.
struct BucketLayout {
    std::int64_t fromSecond = 0;
    std::int64_t toSecond = 0;
    std::int64_t width = 1;
};
BucketLayout bucketLayout(TimePoint from, TimePoint to, std::int32_t buckets) noexcept;

// True for a finite number held as bool, integer, float or double; `out`
// then holds it as a double.
bool numericValue(const TagValue& value, double& out) noexcept;

}  // namespace arvane::historian
