#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

namespace arvane::app {

struct MemoryGrowthConfig {
    std::int32_t warmupMinutes = 60;
    std::int32_t settleMinutes = 30;
    double tagJumpFraction = 0.1;
    std::int32_t tagJumpMinimum = 50;
    std::int32_t shortWindowMinutes = 90;
    double shortMinSlope = 15.0;
    double shortMinPercent = 3.0;
    std::int32_t longWindowMinutes = 360;
    double longMinSlope = 5.0;
    double longMinPercent = 1.0;
    double minFit = 0.9;
    std::int32_t confirmations = 3;
    std::int32_t plateauWindowMinutes = 60;
    double plateauMaxSlope = 3.75;
    std::int32_t plateauChecks = 2;
};

struct GrowthWindowResult {
    bool growing = false;
    bool evaluated = false;
    double slopeMbPerHour = 0.0;
    double fitR2 = 0.0;
    double startFloorMb = 0.0;
};

struct MemoryGrowthStatus {
    std::int32_t state = 0;  // TrendVerdict code
    std::string note;
    double currentMb = 0.0;
    double floorMb = 0.0;
    double baselineMb = 0.0;
    double slopeMbPerHour = 0.0;
    double fitR2 = 0.0;
    std::int32_t windowMinutes = 0;
    std::int32_t confirmations = 0;
    std::int32_t noVerdictMinutesLeft = 0;
};

// Decides from resident memory, reduced to per-minute floors, whether the
// process keeps growing: a warm-up, settling after large tag-count changes,
// two evaluation windows that must rise in every third, a confirmation count
// and a plateau test that ends an episode. Time is passed in (steady ns) so
// the decision can be replayed; not locked.
class MemoryGrowthDetector final {
public:
    explicit MemoryGrowthDetector(MemoryGrowthConfig config = {});

    void addSample(std::int64_t steadyNs, std::int32_t tagCount, double memoryMb);
    MemoryGrowthStatus status() const;
    const MemoryGrowthConfig& config() const noexcept { return config_; }

private:
    using Floor = std::pair<std::int64_t, double>;  // minute index, floor MB
    struct Bucket {
        double x = 0.0;  // hours
        double y = 0.0;  // MB
    };

    std::int64_t minuteOf(std::int64_t steadyNs) const;
    void settle(std::int64_t minute, std::int32_t minutes);
    void settleAt(std::int64_t steadyNs);
    void closeMinute();
    void evaluate();
    GrowthWindowResult evaluateWindow(std::int32_t windowMinutes, double minSlope, double minPercent) const;
    bool hasPlateaued() const;
    std::vector<Bucket> bucketFloors(std::int64_t first, std::int64_t last) const;
    static std::pair<double, double> fitLine(const std::vector<Bucket>& points);

    MemoryGrowthConfig config_;
    bool started_ = false;
    std::int64_t startNs_ = 0;
    std::int64_t lastSampleNs_ = 0;
    std::deque<Floor> floors_;
    bool minuteOpen_ = false;
    std::int64_t openMinute_ = 0;
    double openMinimumMb_ = 0.0;
    std::int64_t windowFloorMinute_ = 0;
    std::int64_t noVerdictUntil_ = 0;
    std::int64_t lastTick_ = -1;
    std::int32_t consecutiveGrowing_ = 0;
    std::int32_t consecutivePlateaus_ = 0;
    std::int32_t previousTagCount_ = -1;
    std::int32_t state_ = 0;
    double lastMemoryMb_ = 0.0;
    GrowthWindowResult lastWindow_;
    std::int32_t windowMinutesUsed_ = 0;
};

}  // namespace arvane::app
