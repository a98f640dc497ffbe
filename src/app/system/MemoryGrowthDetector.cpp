/*
 * Judges from timed memory samples whether memory use keeps climbing. Samples are reduced to one
 * minimum per minute, which hides short peaks, and about every ten minutes those floors are
 * grouped into ten-minute buckets and fitted with a line over a short and a long window. Enough
 * growing checks in a row switch the state to growing, and enough plateaus in a row switch it
 * back. Warm-up and large tag count changes postpone the verdict and keep earlier minutes out of
 * later windows.
 */
#include "app/system/MemoryGrowthDetector.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "app/system/TrendTracker.h"

namespace arvane::app {
namespace {

constexpr std::int64_t kNanosPerMinute = 60'000'000'000;
constexpr std::int32_t kLearning = static_cast<std::int32_t>(TrendVerdict::Learning);
constexpr std::int32_t kOk = static_cast<std::int32_t>(TrendVerdict::Ok);
constexpr std::int32_t kGrowing = static_cast<std::int32_t>(TrendVerdict::Growing);

}  // namespace

MemoryGrowthDetector::MemoryGrowthDetector(MemoryGrowthConfig config) : config_(config) {}

// Minutes count from the first sample, so 150 seconds after it is minute 2.
std::int64_t MemoryGrowthDetector::minuteOf(std::int64_t steadyNs) const {
    return (steadyNs - startNs_) / kNanosPerMinute;
}

void MemoryGrowthDetector::addSample(std::int64_t steadyNs, std::int32_t tagCount, double memoryMb) {
    if (!started_) {
        started_ = true;
        startNs_ = steadyNs;
        windowFloorMinute_ = config_.warmupMinutes;
        noVerdictUntil_ = config_.warmupMinutes;
    } else if (steadyNs < lastSampleNs_) {
        // A sample older than the last one is dropped, which keeps the minutes in floors_ in
        // ascending order.
        return;
    }
    lastSampleNs_ = steadyNs;
    lastMemoryMb_ = memoryMb;

    // A negative tag count skips the comparison and leaves the previous count in place; the memory
    // value is still used.
    if (tagCount >= 0) {
        if (previousTagCount_ >= 0) {
            const std::int64_t jump = std::llabs(static_cast<std::int64_t>(tagCount) - previousTagCount_);
            const double fractionOf = previousTagCount_ == 0 ? 0.1 : config_.tagJumpFraction * previousTagCount_;
            // Both limits must be met. With a minimum of 50 and a fraction of 0.1, going from 1000
            // to 1080 tags does not settle, as 80 is below 100; going to 1100 does. From zero tags
            // the minimum decides.
            if (jump >= config_.tagJumpMinimum && static_cast<double>(jump) >= fractionOf) settleAt(steadyNs);
        }
        previousTagCount_ = tagCount;
    }

    const std::int64_t minute = minuteOf(steadyNs);
    if (!minuteOpen_) {
        minuteOpen_ = true;
        openMinute_ = minute;
        openMinimumMb_ = memoryMb;
    } else if (minute == openMinute_) {
        openMinimumMb_ = std::min(openMinimumMb_, memoryMb);
    } else {
        // A minute is closed by the first sample of a later one, so minutes without samples have
        // no entry.
        closeMinute();
        openMinute_ = minute;
        openMinimumMb_ = memoryMb;
    }

    const std::int64_t tick = minute / 10;
    if (lastTick_ == -1) {
        lastTick_ = tick;
        return;
    }
    // A new tick implies a new minute, so closeMinute has already run and evaluate sees the minute
    // just finished. Ticks skipped during a gap give one evaluation, not several.
    if (tick > lastTick_) {
        lastTick_ = tick;
        evaluate();
    }
}

void MemoryGrowthDetector::settleAt(std::int64_t steadyNs) {
    if (started_) settle(minuteOf(steadyNs), config_.settleMinutes);
}

void MemoryGrowthDetector::settle(std::int64_t minute, std::int32_t minutes) {
    // The later deadline wins: with no verdict until 30, settling at minute 25 for 10 minutes
    // moves it to 35, while settling for 3 changes nothing. The window floor follows, so no growth
    // window reaches back past it. A growing state is kept; only ok falls back to learning.
    noVerdictUntil_ = std::max(noVerdictUntil_, minute + minutes);
    windowFloorMinute_ = std::max(windowFloorMinute_, noVerdictUntil_);
    consecutiveGrowing_ = 0;
    lastWindow_ = {};
    if (state_ == kOk) state_ = kLearning;
}

void MemoryGrowthDetector::closeMinute() {
    floors_.emplace_back(openMinute_, openMinimumMb_);
    // Keeps the longer window plus 20 minutes: with 360 as the longer one and 500 the newest
    // minute, entries before 120 go.
    const std::int64_t keep =
        static_cast<std::int64_t>(std::max(config_.plateauWindowMinutes, config_.longWindowMinutes)) + 20;
    const std::int64_t newest = floors_.back().first;
    while (!floors_.empty() && floors_.front().first < newest - keep) floors_.pop_front();
}

std::vector<MemoryGrowthDetector::Bucket> MemoryGrowthDetector::bucketFloors(std::int64_t first,
                                                                             std::int64_t last) const {
    std::vector<Bucket> buckets;
    // Buckets are cut backwards from the newest minute, and older minutes that do not fill ten are
    // left out. Minutes 1 to 25 give 6 to 15 and 16 to 25, dropping 1 to 5. Fewer than ten minutes
    // give none.
    if (first >= last - 8) return buckets;
    std::int64_t end = last;
    while (true) {
        const std::int64_t begin = end - 9;
        double minimum = std::numeric_limits<double>::infinity();
        bool any = false;
        for (const auto& [minute, mb] : floors_) {
            if (minute >= begin && minute <= end && minute >= first && minute <= last) {
                minimum = std::min(minimum, mb);
                any = true;
            }
        }
        // x is the bucket's middle in hours, so minutes 16 to 25 sit at 20.5 / 60. A bucket
        // without samples is omitted, not counted as zero.
        if (any) buckets.push_back({(static_cast<double>(end + begin) * 0.5) / 60.0, minimum});
        if (end - 18 <= first) break;
        end -= 10;
    }
    std::reverse(buckets.begin(), buckets.end());
    return buckets;
}

// Ordinary least squares, returning the slope in MB per hour and the fit R². Without any spread in
// x there is no line and both are zero; perfectly flat values count as a perfect fit.
std::pair<double, double> MemoryGrowthDetector::fitLine(const std::vector<Bucket>& points) {
    if (points.empty()) return {0.0, 0.0};
    const double n = static_cast<double>(points.size());
    double sumX = 0.0;
    double sumY = 0.0;
    for (const auto& p : points) {
        sumX += p.x;
        sumY += p.y;
    }
    const double meanX = sumX / n;
    const double meanY = sumY / n;
    double sxx = 0.0;
    double sxy = 0.0;
    double syy = 0.0;
    for (const auto& p : points) {
        const double dx = p.x - meanX;
        const double dy = p.y - meanY;
        sxx += dx * dx;
        sxy += dx * dy;
        syy += dy * dy;
    }
    if (!(sxx > 0.0)) return {0.0, 0.0};
    const double slope = sxy / sxx;
    const double r2 = syy <= 1e-12 ? 1.0 : sxy * sxy / (sxx * syy);
    return {slope, r2};
}

GrowthWindowResult MemoryGrowthDetector::evaluateWindow(std::int32_t windowMinutes, double minSlope,
                                                        double minPercent) const {
    GrowthWindowResult result;
    if (floors_.empty()) return result;
    const std::int64_t last = floors_.back().first;
    const std::int64_t start = last - windowMinutes;
    // The window must begin after any settling and its data must reach back nearly to its start.
    // For 60 minutes ending at 99 it covers 40 to 99, so the oldest floor may be minute 50 at the
    // latest.
    if (start + 1 < windowFloorMinute_ || floors_.front().first > start + 11) return result;
    const auto buckets = bucketFloors(start + 1, last);
    // Four fifths of the possible buckets, but at least three: 60 minutes need 4 of 6.
    const std::size_t required = std::max<std::size_t>(static_cast<std::size_t>((windowMinutes / 10 * 4) / 5), 3);
    if (buckets.size() < required) return result;

    result.evaluated = true;
    const auto [slope, r2] = fitLine(buckets);
    result.slopeMbPerHour = slope;
    result.fitR2 = r2;
    result.startFloorMb = buckets.front().y;

    const std::size_t n = buckets.size();
    // The last third takes the remainder, so seven buckets split into 2, 2 and 3.
    const std::size_t k = n / 3;
    const auto minimumOf = [&](std::size_t from, std::size_t to) {
        double m = std::numeric_limits<double>::infinity();
        for (std::size_t i = from; i < to; ++i) m = std::min(m, buckets[i].y);
        return m;
    };
    const double m1 = minimumOf(0, k);
    const double m2 = minimumOf(k, 2 * k);
    const double m3 = minimumOf(2 * k, n);
    // The rise required between thirds is a third of a quarter of the growth at the minimum slope.
    // For 60 minutes and 12 MB per hour that is 1 MB. It rejects a single jump, which can produce
    // a steep line but leaves two thirds level.
    const double step = static_cast<double>(windowMinutes) / 60.0 * (0.25 * minSlope) / 3.0;
    result.growing = m2 - m1 >= step && m3 - m2 >= step && slope >= minSlope &&
                     slope >= minPercent / 100.0 * result.startFloorMb && r2 >= config_.minFit;
    return result;
}

bool MemoryGrowthDetector::hasPlateaued() const {
    if (floors_.empty()) return false;
    const std::int64_t last = floors_.back().first;
    if (floors_.front().first > last - config_.plateauWindowMinutes + 11) return false;
    const auto buckets = bucketFloors(last - (config_.plateauWindowMinutes - 1), last);
    if (buckets.size() < 4) return false;
    // A falling line counts as a plateau too, since only the upper limit is tested.
    return fitLine(buckets).first <= config_.plateauMaxSlope;
}

void MemoryGrowthDetector::evaluate() {
    if (floors_.empty()) return;
    const std::int64_t last = floors_.back().first;
    // Growing is left only through plateaus in a row; one failed check restarts the count. The
    // window floor then moves past the newest minute, so the old climb cannot raise the state
    // again.
    if (state_ == kGrowing) {
        consecutivePlateaus_ = hasPlateaued() ? consecutivePlateaus_ + 1 : 0;
        if (consecutivePlateaus_ >= config_.plateauChecks) {
            state_ = kOk;
            consecutiveGrowing_ = 0;
            consecutivePlateaus_ = 0;
            windowFloorMinute_ = last + 1;
            lastWindow_ = {};
            windowMinutesUsed_ = 0;
        }
        return;
    }
    if (last < noVerdictUntil_) {
        state_ = kLearning;
        consecutiveGrowing_ = 0;
        return;
    }
    state_ = kOk;
    const GrowthWindowResult shortWindow =
        evaluateWindow(config_.shortWindowMinutes, config_.shortMinSlope, config_.shortMinPercent);
    const GrowthWindowResult longWindow =
        evaluateWindow(config_.longWindowMinutes, config_.longMinSlope, config_.longMinPercent);
    if (shortWindow.evaluated) {
        lastWindow_ = shortWindow;
        windowMinutesUsed_ = config_.shortWindowMinutes;
    } else {
        lastWindow_ = longWindow;
        windowMinutesUsed_ = longWindow.evaluated ? config_.longWindowMinutes : 0;
    }
    // Either window is enough, and both growing still count as one confirmation. The short window
    // is the one reported unless the long one alone is growing.
    if (longWindow.growing) {
        if (!shortWindow.growing) {
            lastWindow_ = longWindow;
            windowMinutesUsed_ = config_.longWindowMinutes;
        }
        ++consecutiveGrowing_;
    } else {
        consecutiveGrowing_ = shortWindow.growing ? consecutiveGrowing_ + 1 : 0;
    }
    if (consecutiveGrowing_ >= config_.confirmations) {
        // Capped so the count shown by status cannot exceed the number required.
        consecutiveGrowing_ = config_.confirmations;
        state_ = kGrowing;
        consecutivePlateaus_ = 0;
    }
}

MemoryGrowthStatus MemoryGrowthDetector::status() const {
    MemoryGrowthStatus s;
    s.state = state_;
    s.currentMb = lastMemoryMb_;
    s.floorMb = lastMemoryMb_;
    s.baselineMb = lastWindow_.startFloorMb;
    s.slopeMbPerHour = lastWindow_.slopeMbPerHour;
    s.fitR2 = lastWindow_.fitR2;
    s.windowMinutes = windowMinutesUsed_;
    s.confirmations = consecutiveGrowing_;
    if (!minuteOpen_) return s;

    double floor = openMinimumMb_;
    for (const auto& [minute, mb] : floors_) {
        // The reported floor is the minimum of the open minute and the closed ones up to nine
        // minutes before it.
        if (minute >= openMinute_ - 9) floor = std::min(floor, mb);
    }
    s.floorMb = floor;
    if (state_ == kGrowing) return s;

    // The later of the two limits applies: settled until minute 55 with minute 50 open, the note
    // says 5 more minutes.
    const std::int64_t left = std::max(noVerdictUntil_, windowFloorMinute_) - openMinute_;
    if (left > 0) {
        s.noVerdictMinutesLeft = static_cast<std::int32_t>(left);
        s.note = "warm-up / settling: no verdict for " + std::to_string(left) + " more min";
    } else if (consecutiveGrowing_ < 1) {
        if (!lastWindow_.evaluated) s.note = "collecting evidence";
    } else {
        s.note = "possible growth, confirming (" + std::to_string(consecutiveGrowing_) + "/" +
                 std::to_string(config_.confirmations) + ")";
    }
    return s;
}

}  // namespace arvane::app
