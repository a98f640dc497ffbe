/*
 * Keeps a bounded window of timed samples and judges from a straight-line fit whether the value is
 * climbing steadily. addSample() feeds the window, fit() recomputes the line from all held samples
 * on each call, and slopePerHour(), fitR2() and verdict() build on that result. Nothing is locked,
 * so calls from several threads need outside coordination.
 */
#include "app/system/TrendTracker.h"

#include <algorithm>

namespace arvane::app {

const char* verdictName(std::int32_t code) noexcept {
    switch (code) {
        case 0:
            return "learning";
        case 2:
            return "growing";
        default:
            return "ok";
    }
}

TrendTracker::TrendTracker(std::size_t capacity, TrendThresholds thresholds)
    : capacity_(std::max<std::size_t>(capacity, 2)), thresholds_(thresholds) {}

void TrendTracker::addSample(std::int64_t steadyNs, double value) {
    // Samples older than the newest are dropped, which keeps the window ordered for the
    // front-to-back span; equal times are accepted.
    if (!samples_.empty() && steadyNs < samples_.back().first) return;
    samples_.emplace_back(steadyNs, value);
    while (samples_.size() > capacity_) samples_.pop_front();
}

std::int64_t TrendTracker::spanSeconds() const {
    if (samples_.size() < 2) return 0;
    return (samples_.back().first - samples_.front().first) / 1'000'000'000;
}

TrendFit TrendTracker::fit() const {
    TrendFit result;
    if (samples_.size() < 2) return result;
    const double n = static_cast<double>(samples_.size());
    const std::int64_t origin = samples_.front().first;
    const auto xOf = [origin](std::int64_t t) { return static_cast<double>(t - origin) / 1e9; };
    double sumX = 0.0;
    double sumY = 0.0;
    for (const auto& [t, v] : samples_) {
        sumX += xOf(t);
        sumY += v;
    }
    const double meanX = sumX / n;
    const double meanY = sumY / n;
    double sxy = 0.0;
    double sxx = 0.0;
    double syy = 0.0;
    for (const auto& [t, v] : samples_) {
        const double dx = xOf(t) - meanX;
        const double dy = v - meanY;
        sxy += dx * dy;
        sxx += dx * dx;
        syy += dy * dy;
    }
    // With all samples at one instant there is no slope to compute, so valid is not set.
    if (!(sxx > 0.0)) return result;
    result.slope = sxy / sxx;
    // A completely flat series has a syy of 0 and counts as a perfect fit.
    result.r2 = syy > 0.0 ? std::clamp(sxy * sxy / (sxx * syy), 0.0, 1.0) : 1.0;
    result.valid = true;
    return result;
}

std::optional<double> TrendTracker::slopePerHour() const {
    const TrendFit f = fit();
    if (!f.valid) return std::nullopt;
    return f.slope * 3600.0;
}

std::optional<double> TrendTracker::fitR2() const {
    const TrendFit f = fit();
    if (!f.valid) return std::nullopt;
    return f.r2;
}

TrendVerdict TrendTracker::verdict() const {
    if (samples_.size() < thresholds_.minSamples) return TrendVerdict::Learning;
    if (spanSeconds() < thresholds_.minSpanSeconds) return TrendVerdict::Learning;
    const TrendFit f = fit();
    if (!f.valid) return TrendVerdict::Learning;
    const double perHour = 3600.0 * f.slope;
    const double hours = static_cast<double>(samples_.back().first - samples_.front().first) / 3.6e12;
    // The rise comes from the fitted line, not from last minus first: 2.5 per hour over 3 hours is
    // 7.5, which a minRise of 8 turns into Ok.
    const double rise = hours * perHour;
    if (rise >= thresholds_.minRise && perHour >= thresholds_.minSlopePerHour) {
        return f.r2 >= thresholds_.minFitR2 ? TrendVerdict::Growing : TrendVerdict::Ok;
    }
    return TrendVerdict::Ok;
}

}  // namespace arvane::app
