#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

namespace arvane::app {

enum class TrendVerdict : std::int32_t { Learning = 0, Ok = 1, Growing = 2 };

// "learning", "ok" or "growing".
const char* verdictName(std::int32_t code) noexcept;

struct TrendThresholds {
    std::uint64_t minSamples = 12;
    std::int64_t minSpanSeconds = 1800;
    double minSlopePerHour = 1.0;
    double minRise = 8.0;
    double minFitR2 = 0.6;
};

struct TrendFit {
    double slope = 0.0;  // units per second
    double r2 = 0.0;
    bool valid = false;
};

// A bounded series of (steady ns, value) samples with a straight-line fit,
// answering whether a count keeps climbing. Not locked: one thread feeds it.
class TrendTracker final {
public:
    explicit TrendTracker(std::size_t capacity, TrendThresholds thresholds = {});

    void addSample(std::int64_t steadyNs, double value);
    std::int64_t spanSeconds() const;
    TrendFit fit() const;
    std::optional<double> slopePerHour() const;
    std::optional<double> fitR2() const;
    TrendVerdict verdict() const;
    std::size_t size() const noexcept { return samples_.size(); }

private:
    std::deque<std::pair<std::int64_t, double>> samples_;
    std::size_t capacity_;
    TrendThresholds thresholds_;
};

}  // namespace arvane::app
