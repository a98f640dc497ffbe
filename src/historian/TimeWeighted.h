#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "historian/Aggregation.h"
#include "historian/HistoryTypes.h"

namespace arvane::historian {

class IHistorianBackend;

// The history as a step function: each Good finite numeric sample holds its
// value until the next sample, for at most maxHoldSeconds; any other sample
// opens a gap. Each bucket gets the time-weighted mean and the integral in
// value x hours of that function. All times are whole seconds.
class TimeWeightedAccumulator final {
public:
    TimeWeightedAccumulator(std::int64_t fromSecond, std::int64_t toSecond, std::int32_t buckets,
                            std::int64_t nowSecond, std::int64_t maxHoldSeconds);

    void addSample(const HistoryRecord& row);
    std::vector<AggregatedBucket> finish();

private:
    struct Slot {
        double weightedSum = 0;
        double coveredSeconds = 0;
        std::int64_t goodSamples = 0;
        std::int64_t badSamples = 0;
        std::int64_t goodNumericSamples = 0;
        std::int64_t numericSamples = 0;
    };
    void holdUntil(std::int64_t second);

    std::int64_t fromSecond_;
    std::int64_t toSecond_;
    std::int64_t width_ = 1;
    std::int64_t bucketCount_ = 1;
    std::int64_t effectiveEnd_;
    std::int64_t maxHoldSeconds_;
    std::vector<Slot> slots_;
    bool hasSample_ = false;
    std::int64_t sampleSecond_ = 0;
    double heldValue_ = 0;
    bool heldValid_ = false;
};

// Reads the rows of every path spelling (given spelling first) page by page
// from the backend and merges them in time order. Throws HistoryReadError
// when a read fails and HistoryScanLimitError past options.maxScanRows.
std::vector<AggregatedBucket> computeTimeWeighted(IHistorianBackend& backend, const std::vector<std::string>& paths,
                                                  TimePoint from, TimePoint to, std::int32_t buckets,
                                                  const std::string& connectionFilter,
                                                  const TimeWeightedOptions& options);

// The same computation over rows already in memory, in time order.
std::vector<AggregatedBucket> computeTimeWeightedFromRows(const std::vector<HistoryRecord>& rows,
                                                          const std::optional<HistoryRecord>& preceding,
                                                          std::int64_t fromSecond, std::int64_t toSecond,
                                                          std::int32_t buckets, std::int64_t nowSecond,
                                                          std::int64_t maxHoldSeconds);

}  // namespace arvane::historian
